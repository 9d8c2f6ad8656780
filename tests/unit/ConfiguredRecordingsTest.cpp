// The recordings a configuration file names, as the framework's loader would
// find them: each is checked before the loader opens it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording/ConfiguredRecordings.hpp"

namespace Orvo::OpenNI::Testing {
namespace {

// Each row gives detail::RecordingsNamedIn one document and expects the `file` values of its
// Recording elements, in document order. Only Recording elements directly inside ProductionNodes
// under an OpenNI root count. Comments, CDATA sections and processing instructions hide what they
// contain, and character and entity references in the value are decoded.
TEST(ConfiguredRecordingsTest, TheRecordingElementsTheLoaderReadsAreFoundAndNoOthers) {
    struct Case {
        const char* what;
        std::string xml;
        std::vector<std::string> files;
    };
    // Wraps the row's elements in an OpenNI root and a ProductionNodes element, so most rows write
    // only what sits inside.
    const auto nodes = [](const std::string& inside) {
        return "<OpenNI>\n  <ProductionNodes>\n" + inside + "\n  </ProductionNodes>\n</OpenNI>\n";
    };
    // The two truncation rows differ: a value with no closing quote ends the scan with nothing
    // found, while a document cut off after a closed value still gives that value.
    const std::vector<Case> cases = {
        {"one", nodes(R"(<Recording file="a.oni" playbackSpeed="0.0"/>)"), {"a.oni"}},
        {"two, with nodes between",
         nodes(
             R"(<Recording file="a.oni"/><Node type="Depth"><Configuration/></Node><Recording file='b.oni'></Recording>)"),
         {"a.oni", "b.oni"}},
        {"spaces around the equals sign and other attributes first",
         nodes("<Recording\n\tplaybackSpeed = \"1\"  file =\n'c d.oni' />"),
         {"c d.oni"}},
        {"references decoded",
         nodes(R"(<Recording file="x&amp;y&#47;z&#x41;&quot;&lt;&gt;&apos;.oni"/>)"),
         {"x&y/zA\"<>'.oni"}},
        {"an unknown reference kept", nodes(R"(<Recording file="a&b;&#xZZ;.oni"/>)"), {"a&b;&#xZZ;.oni"}},
        {"a character reference beyond ASCII", nodes(R"(<Recording file="&#233;.oni"/>)"), {"\xC3\xA9.oni"}},
        {"a declaration, a byte order mark and a processing instruction",
         "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!DOCTYPE x>" +
             nodes(R"(<?pi <Recording file="no.oni"/> ?><Recording file="a.oni"/>)"),
         {"a.oni"}},
        {"in a comment, as the framework's sample configuration has it",
         nodes("<!-- Uncomment to run from a recording\n<Recording file=\"sampleRec.oni\" />\n-->"),
         {}},
        {"in a CDATA section", nodes(R"(<![CDATA[<Recording file="no.oni"/>]]>)"), {}},
        {"a '>' in another attribute's value", nodes(R"(<Node name="a>b"/><Recording file="a.oni"/>)"), {"a.oni"}},
        {"outside ProductionNodes",
         R"(<OpenNI><Recording file="no.oni"/><Log><Recording file="no.oni"/></Log></OpenNI>)",
         {}},
        {"inside a node", nodes(R"(<Node type="Depth"><Recording file="no.oni"/></Node>)"), {}},
        {"another root", R"(<Other><ProductionNodes><Recording file="no.oni"/></ProductionNodes></Other>)", {}},
        {"names are case sensitive", nodes(R"(<recording file="no.oni"/><Recording File="no.oni"/>)"), {}},
        {"without a file", nodes(R"(<Recording/>)"), {}},
        {"an unterminated value ends the scan", nodes(R"(<Recording file="a.oni/>)"), {}},
        {"an unterminated comment ends the scan", nodes(R"(<!-- <Recording file="no.oni"/>)"), {}},
        {"a document cut inside a tag", "<OpenNI><ProductionNodes><Recording file=\"a.oni\"", {"a.oni"}},
        {"empty", "", {}},
    };
    // Whole vectors are compared, so both the count and the order of the names matter; the row's
    // `what` labels a failure.
    for (const Case& c : cases) {
        EXPECT_EQ(detail::RecordingsNamedIn(c.xml), c.files) << c.what;
    }
}

}  // namespace
}  // namespace Orvo::OpenNI::Testing
