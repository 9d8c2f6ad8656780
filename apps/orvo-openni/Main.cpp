// orvo-openni: the command-line tool over Orvo::OpenNI. See `orvo-openni --help`.
#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>

#include "Arguments.hpp"
#include "Output.hpp"
#include "Session.hpp"
#include "Signals.hpp"

// Parses the arguments, runs the chosen command and turns its result or error into the exit code:
// 0 for help or success, 2 for usage errors, 1 for any other std::exception.
int main(int argc, char** argv) {
    using namespace Orvo::Tool;
    KeepStandardStreamsOpen();
    Arguments arguments;
    auto parser = MakeParser(arguments);
    try {
        parser->parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11's exit prints the help or the parse error and returns its code.
        const int code = parser->exit(e);
        // Help exits 0; every wrong argument exits 2, as is usual for usage errors.
        return code == 0 ? 0 : 2;
    }

    InstallStopHandlers();
    Console console;
    try {
        switch (arguments.Chosen) {
            case Arguments::Command::Info:
                return Info(arguments.InfoSource, console);
            case Arguments::Command::Track:
            // Playing shares Track's arguments and handler.
            case Arguments::Command::Play:
                return Track(arguments.Track, console);
            case Arguments::Command::Record:
                return Record(arguments.Record, console);
            case Arguments::Command::Repair:
                return Repair(arguments.Repair, console);
            case Arguments::Command::Export:
                return Export(arguments.Export, console);
            case Arguments::Command::Convert:
                return Convert(arguments.Convert, console);
            case Arguments::Command::View:
                return View(arguments.View, console);
            // Any command value not listed exits as a usage error.
            default:
                return 2;
        }
    } catch (const UsageError& e) {
        // The status line is ended and standard output flushed first, so the message on standard
        // error starts on a line of its own after all that was shown.
        console.EndStatus();
        std::cout.flush();
        std::cerr << "orvo-openni: " << e.what() << '\n';
        return 2;
    } catch (const std::exception& e) {
        console.EndStatus();
        std::cout.flush();
        std::cerr << "orvo-openni: " << e.what() << '\n';
        return 1;
    }
}
