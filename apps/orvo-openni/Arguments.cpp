#include "Arguments.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>
#include <string>

namespace Orvo::Tool {

namespace {

/// A whole number from 1 up; the message says what was expected and what came.
CLI::Validator WholeNumber(const std::string& what) {
    return CLI::Validator(
        [what](std::string& text) -> std::string {
            std::uint64_t value = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (error != std::errc() || end != text.data() + text.size() || value == 0) {
                return "expected a whole number of " + what + " from 1 up, not '" + text + "'";
            }
            return {};
        },
        "");
}

/// A positive number of seconds, with a decimal point if wanted.
CLI::Validator PositiveSeconds() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            double value = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (error != std::errc() || end != text.data() + text.size() || !(value > 0) || value > 1e7) {
                return "expected a number of seconds above 0, such as 5 or 2.5, not '" + text + "'";
            }
            return {};
        },
        "");
}

}  // namespace

std::unique_ptr<CLI::App> MakeParser(Arguments& arguments) {
    auto app = std::make_unique<CLI::App>(
        "Depth sensors through Orvo::OpenNI: what a configuration gives, and people tracked in it.\n"
        "Without a CONFIG it runs on the virtual sensor, the project's simulated room.",
        "orvo-openni");
    app->require_subcommand(1);
    app->fallthrough(false);

    CLI::App* info = app->add_subcommand("info",
                                         "Nodes, output modes, field of view, maximum depth, capabilities and "
                                         "skeleton joints that CONFIG gives");
    info->add_option("CONFIG", arguments.InfoSource, "OpenNI configuration file (default: the virtual sensor)")
        ->type_name("CONFIG.xml");
    info->callback([&arguments] { arguments.Chosen = Arguments::Command::Info; });

    CLI::App* track = app->add_subcommand(
        "track", "Depth, image, users and scene: calibrates and tracks whoever enters, until the count or Ctrl-C");
    track->add_option("CONFIG", arguments.Track.Source, "OpenNI configuration file (default: the virtual sensor)")
        ->type_name("CONFIG.xml");
    CLI::Option* frames = track->add_option("--frames", arguments.Track.Frames, "Stop after N frames")
                              ->type_name("N")
                              ->check(WholeNumber("frames"));
    CLI::Option* seconds =
        track->add_option("--seconds", arguments.Track.Seconds, "Stop after S seconds of sensor time")
            ->type_name("S")
            ->check(PositiveSeconds());
    frames->excludes(seconds);
    track
        ->add_option("--out", arguments.Track.Out,
                     "Folder for depth.png, image.png, labels.png and joints.csv of the run (made if missing)")
        ->type_name("DIR");
    track->callback([&arguments] { arguments.Chosen = Arguments::Command::Track; });

    // PLUG-IN record: `record OUTPUT.oni [CONFIG] [--seconds S]` through the recorder (Recording.hpp).
    // PLUG-IN play: `play RECORDING.oni [--speed X] [--from FRAME]` through the player, feeding Track().
    return app;
}

}  // namespace Orvo::Tool
