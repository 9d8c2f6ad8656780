"""The type stub shipped with the package names everything the module has."""

import ast
import pathlib

import orvo_openni

STUB = pathlib.Path(orvo_openni.__file__).with_name("__init__.pyi")


def stub_names():
    tree = ast.parse(STUB.read_text())
    top, members = set(), {}
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            top.add(node.name)
        if isinstance(node, ast.ClassDef):
            members[node.name] = {
                item.name if not isinstance(item, ast.AnnAssign) else item.target.id
                for item in node.body
                if isinstance(item, (ast.FunctionDef, ast.AnnAssign))
            }
    return top, members


def public(kind):
    if hasattr(kind, "__members__"):
        return set(kind.__members__)
    return {name for name in vars(kind) if not name.startswith("_")}


def test_the_stub_names_every_public_name_and_member():
    top, members = stub_names()
    assert set(orvo_openni.__all__) <= top
    for name in orvo_openni.__all__:
        kind = getattr(orvo_openni, name)
        if isinstance(kind, type) and kind.__module__ == "orvo_openni._orvo_openni":
            assert public(kind) <= members[name], name


def test_every_public_name_has_a_docstring():
    for name in orvo_openni.__all__:
        kind = getattr(orvo_openni, name)
        assert kind.__doc__, name
        if isinstance(kind, type) and kind.__module__ == "orvo_openni._orvo_openni" and not hasattr(kind, "__members__"):
            for member in public(kind):
                assert getattr(kind, member).__doc__, f"{name}.{member}"
