// What of a configuration path reaches xnInitFromXmlFile, and what is refused
// before it, with which error. The paths are real: the check looks at the file
// system, the fake stands in for the framework's loader only.
#include <clocale>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <variant>

#include "FakeFixture.hpp"
#include "Orvo/OpenNI/Context.hpp"
#include "ScratchPaths.hpp"

namespace Orvo::OpenNI::Testing {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::IsNull;
using ::testing::Return;
using ::testing::SetArgPointee;
using ::testing::StrEq;

// The status the library raises for a path that exists but is not a readable regular file; every
// Refused row expects it, formatted with the description SetUp supplies.
constexpr XnStatus CorruptFile = 0x10014;
// The exact runtime_error text Refused rows compare against: the status as eight upper-case hex
// digits, a colon and a space, then the text xnGetStatusString returns for it.
constexpr const char* CorruptFileText = "00010014: The file is corrupted!";

// Run switches LC_CTYPE to each case's locale, and this puts the previous one back when the case
// ends, even when an ASSERT leaves Run early. The name is copied into a std::string because a
// later setlocale call may overwrite the text the first one returned.
struct LocaleGuard {
    std::string saved = std::setlocale(LC_CTYPE, nullptr);
    ~LocaleGuard() { std::setlocale(LC_CTYPE, saved.c_str()); }
};

// How a path is handed to the constructor.
enum class Form { Chars, String, WideChars, WideString };

enum class Outcome {
    Reaches,  // xnInitFromXmlFile gets `expected` (null when empty and the form is a pointer)
    Refused,  // the status error `expected`, no framework call but the status text
    Invalid,  // std::invalid_argument with the message `expected`, no framework call
};

// One row of the table. `path` holds a std::string for the Chars and String forms and a
// std::wstring for the wide forms, and Construct reads the alternative that matches `form`. `null`
// passes nullptr in place of the path for the pointer forms. `locale` is set for LC_CTYPE before
// construction.
struct Case {
    const char* what;
    Form form;
    std::variant<std::string, std::wstring> path;
    Outcome outcome;
    std::string expected;
    const char* locale = "C";
    bool null = false;
};

// Turns each char into one wchar_t of the same value, so the result is exact only for ASCII text,
// such as the scratch paths.
std::wstring Wide(const std::string& ascii) {
    return {ascii.begin(), ascii.end()};
}

class ConfigurationPathTest : public FakeTest {
protected:
    // The real file-system entries the rows name; the library's check looks at these and not at
    // the fake.
    ScratchPaths paths;

    // Refused rows format the corrupt-file status, so its description may be asked for any number
    // of times. Run clears all expectations after each case and sets this one again.
    void SetUp() override {
        EXPECT_CALL(fake, xnGetStatusString(CorruptFile)).WillRepeatedly(Return("The file is corrupted!"));
    }

    // Makes a Context and destroys it at once, so a successful case also makes the shutdown Run
    // expects. Pointer forms stop at the first NUL, so only String and WideString can carry an
    // embedded NUL to the library; that is why every NUL row uses them.
    static void Construct(const Case& c) {
        switch (c.form) {
            case Form::Chars: {
                Context context(c.null ? nullptr : std::get<std::string>(c.path).c_str());
                return;
            }
            case Form::String: {
                Context context(std::get<std::string>(c.path));
                return;
            }
            case Form::WideChars: {
                Context context(c.null ? nullptr : std::get<std::wstring>(c.path).c_str());
                return;
            }
            case Form::WideString: {
                Context context(std::get<std::wstring>(c.path));
                return;
            }
        }
    }

    // Each case gets its own locale, its own expectations and its own verification, so the cases
    // in one loop do not leak expectations into each other.
    void Run(const Case& c) {
        SCOPED_TRACE(c.what);
        LocaleGuard guard;
        // If the locale cannot be set, the wide rows would be converted under whatever locale was
        // current, so the case stops here instead. An ASSERT returns from Run only, so the loop
        // goes on to the next row.
        ASSERT_NE(std::setlocale(LC_CTYPE, c.locale), nullptr) << c.locale << " is built into glibc";
        XnContext* const made = FakeHandle<XnContext>(7);
        // A path that reaches the loader must arrive exactly once, converted to bytes, with a null
        // errors handle because no collection is passed.
        if (c.outcome == Outcome::Reaches) {
            if (c.null) {
                // A null pointer form must reach the loader as null and not as an empty string;
                // the "empty" row shows that an empty std::string does arrive as "".
                EXPECT_CALL(fake, xnInitFromXmlFile(IsNull(), _, nullptr))
                    .WillOnce(DoAll(SetArgPointee<1>(made), Return(XN_STATUS_OK)));
            } else {
                EXPECT_CALL(fake, xnInitFromXmlFile(StrEq(c.expected), _, nullptr))
                    .WillOnce(DoAll(SetArgPointee<1>(made), Return(XN_STATUS_OK)));
            }
            ExpectShutdown(made);
            EXPECT_NO_THROW(Construct(c));
        } else {
            // The strict fake fails the case if the path reaches xnInitFromXmlFile.
            std::string message = "nothing was thrown";
            // The exact dynamic type is recorded so that std::invalid_argument and
            // std::runtime_error are told apart; catching std::exception alone would accept either
            // one.
            const std::type_info* type = nullptr;
            try {
                Construct(c);
            } catch (const std::exception& e) {
                message = e.what();
                type = &typeid(e);
            }
            // When nothing is thrown, message keeps its placeholder and fails this comparison, and
            // type stays null, so the ASSERT below ends the case.
            EXPECT_EQ(message, c.expected);
            ASSERT_NE(type, nullptr);
            // The comparison is with typeid, so an exception of a class derived from the expected
            // one also fails.
            EXPECT_EQ(*type,
                      c.outcome == Outcome::Invalid ? typeid(std::invalid_argument) : typeid(std::runtime_error));
        }
        ::testing::Mock::VerifyAndClearExpectations(&fake);
        // VerifyAndClearExpectations also removed the expectation SetUp made, so it is set again
        // for the next row.
        EXPECT_CALL(fake, xnGetStatusString(CorruptFile)).WillRepeatedly(Return("The file is corrupted!"));
    }
};

TEST_F(ConfigurationPathTest, WhatReachesTheLoaderAndWhatIsRefused) {
    const std::string regular = paths.Regular().string();
    const std::string missing = paths.Missing().string();
    const std::string directory = paths.Directory().string();
    const std::string fifo = paths.Fifo().string();
    const std::string linkToFifo = paths.LinkToFifo().string();
    const std::string linkToRegular = paths.LinkToRegular().string();
    const std::string nul = "configuration path: a NUL character at position ";
    const std::string cut = " would cut the path short";
    const std::string noForm = " has no exact form in the current locale's encoding";
    using std::string_literals::operator""s;

    const Case cases[] = {
        // Regular readable files and names of nothing reach the loader as given:
        // it reports a missing file itself.
        {"regular file", Form::Chars, regular, Outcome::Reaches, regular},
        {"regular file, string", Form::String, regular, Outcome::Reaches, regular},
        {"link to a regular file", Form::Chars, linkToRegular, Outcome::Reaches, linkToRegular},
        {"missing file", Form::String, missing, Outcome::Reaches, missing},
        {"below a regular file", Form::Chars, regular + "/inner.xml", Outcome::Reaches, regular + "/inner.xml"},
        {"empty", Form::String, ""s, Outcome::Reaches, ""},
        {"bytes that are not UTF-8", Form::String, missing + "\xff\xfe", Outcome::Reaches, missing + "\xff\xfe"},
        {"null", Form::Chars, ""s, Outcome::Reaches, "", "C", true},
        {"null wide", Form::WideChars, L""s, Outcome::Reaches, "", "C", true},
        {"wide regular file", Form::WideChars, Wide(regular), Outcome::Reaches, regular},
        {"wide in UTF-8", Form::WideString, Wide(missing) + L"caf\u00e9 \u6771\u4eac", Outcome::Reaches,
         missing + "caf\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac", "C.UTF-8"},

        // Not a regular file: the loader would hang, or allocate without bound
        // and leak a descriptor.
        {"directory", Form::Chars, directory, Outcome::Refused, CorruptFileText},
        {"directory with a slash", Form::String, directory + "/", Outcome::Refused, CorruptFileText},
        {"fifo", Form::String, fifo, Outcome::Refused, CorruptFileText},
        {"link to a fifo", Form::Chars, linkToFifo, Outcome::Refused, CorruptFileText},
        {"character device", Form::Chars, "/dev/null"s, Outcome::Refused, CorruptFileText},
        {"wide directory", Form::WideString, Wide(directory), Outcome::Refused, CorruptFileText},
        {"wide fifo", Form::WideChars, Wide(fifo), Outcome::Refused, CorruptFileText},

        // Texts that would reach the loader as another path.
        {"NUL inside", Form::String, regular + "\0.txt"s, Outcome::Invalid, nul + std::to_string(regular.size()) + cut},
        {"NUL at the end", Form::String, regular + "\0"s, Outcome::Invalid, nul + std::to_string(regular.size()) + cut},
        {"NUL first", Form::String, "\0"s, Outcome::Invalid, nul + "0" + cut},
        {"wide NUL inside", Form::WideString, Wide(regular) + L"\0.txt"s, Outcome::Invalid,
         nul + std::to_string(regular.size()) + cut},
        {"wide NUL inside, UTF-8", Form::WideString, L"\u00e9\0"s, Outcome::Invalid, nul + "1" + cut, "C.UTF-8"},
        {"not ASCII in the C locale", Form::WideString, L"caf\u00e9.xml"s, Outcome::Invalid,
         "configuration path: the character U+00E9 at position 3" + noForm},
        {"not ASCII in the C locale, pointer", Form::WideChars, L"\u6771\u4eac.xml"s, Outcome::Invalid,
         "configuration path: the character U+6771 at position 0" + noForm},
        // glibc's ASCII writes nothing for the tag characters: refused where
        // they stand, not at a later character the locale cannot write.
        {"a character the C locale drops", Form::WideString, L"ca\U000E0066f\u00e9.xml"s, Outcome::Invalid,
         "configuration path: the character U+E0066 at position 2" + noForm},
        {"beyond Unicode", Form::WideString, L"a"s + wchar_t(0x110000), Outcome::Invalid,
         "configuration path: the character U+110000 at position 1" + noForm, "C.UTF-8"},
        {"surrogate", Form::WideString, L"ab"s + wchar_t(0xD800), Outcome::Invalid,
         "configuration path: the character U+D800 at position 2" + noForm, "C.UTF-8"},
        {"negative", Form::WideString, std::wstring(1, static_cast<wchar_t>(-1)), Outcome::Invalid,
         "configuration path: the character U+FFFFFFFF at position 0" + noForm, "C.UTF-8"},
    };
    // The rows run in order within one test; a failing row is named by the SCOPED_TRACE in Run.
    for (const Case& c : cases) {
        Run(c);
    }
}

TEST_F(ConfigurationPathTest, UnreadableFileIsRefused) {
    // Permission bits are the only thing that makes the file unreadable, so the case means nothing
    // when they do not bind.
    if (!ScratchPaths::PermissionsBind()) {
        GTEST_SKIP() << "running as root, which reads files whatever their permissions";
    }
    const std::string unreadable = paths.Unreadable().string();
    // The same file is given in narrow and in wide form, because each form reaches the check by a
    // different constructor.
    Run({"unreadable", Form::Chars, unreadable, Outcome::Refused, CorruptFileText});
    Run({"unreadable, wide", Form::WideString, Wide(unreadable), Outcome::Refused, CorruptFileText});
}

}  // namespace
}  // namespace Orvo::OpenNI::Testing
