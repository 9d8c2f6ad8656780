/*
 * Builds the CLI11 parser for the tool: one top-level app that needs exactly one subcommand. Each
 * subcommand binds its positionals and options straight to fields of the caller's Arguments, and
 * each subcommand's callback records in Arguments::Chosen which one ran. The validators in the
 * anonymous namespace check the raw text before CLI11 converts it: they return an empty string to
 * accept it or a message to reject it, and Speed also rewrites the text it accepts. The options
 * hold references to the fields of `arguments` and the callbacks capture it by reference, so it
 * must outlive the returned parser. The caller parses and then dispatches on Chosen.
 */
#include "Arguments.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

namespace Orvo::Tool {

namespace {

/// A whole number from 1 up; the message says what was expected and what came.
CLI::Validator WholeNumber(const std::string& what) {
    // The empty second argument is the validator's description, so the help shows only the
    // option's type_name.
    return CLI::Validator(
        [what](std::string& text) -> std::string {
            std::uint64_t value = 0;
            // std::from_chars takes no sign, so "-3" and "+3" fail. For "3x" it stops at the 'x',
            // and the end check rejects it. Text beyond the uint64 range fails with
            // result_out_of_range. A leading zero is kept, so "012" passes as 12.
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            // "0" parses but is refused by the value check, so no count or number of jobs can be
            // zero.
            if (error != std::errc() || end != text.data() + text.size() || value == 0) {
                return "expected a whole number of " + what + " from 1 up, not '" + text + "'";
            }
            return {};
        },
        "");
}

/// A frame number of a recording, from 1 up.
CLI::Validator FrameNumber() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            std::uint32_t value = 0;
            // The value is parsed as uint32, so "4294967296" fails with out of range. The frame
            // numbers that pass fit the 32-bit frame indices used by the export.
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (error != std::errc() || end != text.data() + text.size() || value == 0) {
                return "expected a frame number from 1 up, not '" + text + "'";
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
            // from_chars for double also reads "1e3", "inf" and "nan". The test !(value > 0)
            // rejects nan, zero and negative values, and the 1e7 bound rejects inf and anything
            // above ten million seconds.
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (error != std::errc() || end != text.data() + text.size() || !(value > 0) || value > 1e7) {
                return "expected a number of seconds above 0, such as 5 or 2.5, not '" + text + "'";
            }
            return {};
        },
        "");
}

/// A playback speed: a factor of the recorded pace above 0, or 0 or "max"
/// for as fast as possible (turned into 0).
CLI::Validator Speed() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            // The text is rewritten in place so that CLI11 then converts "0". The rewrite takes
            // effect only because --speed attaches this validator with transform; check would hand
            // the validator a copy.
            if (text == "max") {
                text = "0";
                return {};
            }
            // The test !(value >= 0) rejects negative values and nan, and the bound of 1000 also
            // rejects inf. "0" passes and means as fast as possible, the same as "max".
            double value = -1;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (error != std::errc() || end != text.data() + text.size() || !(value >= 0) || value > 1000) {
                return "expected a speed such as 1 (the recorded pace), 0.5 or 4, up to 1000, or 0 or max "
                       "for as fast as possible, not '" +
                       text + "'";
            }
            return {};
        },
        "");
}

/// A file name ending in .oni, the only recordings the framework's player takes.
CLI::Validator RecordingName() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (!IsRecordingName(text)) {
                return "expected a recording, a file name ending in .oni, not '" + text + "'";
            }
            return {};
        },
        "");
}

/// A file or folder name: an empty argument would otherwise mean "none given"
/// and run on the default sensor, or write in the current folder.
CLI::Validator Named(const std::string& what) {
    return CLI::Validator(
        [what](std::string& text) -> std::string {
            // Only the empty argument is refused here; whether the file or folder exists is not
            // checked.
            return text.empty() ? "expected " + what + ", not an empty argument" : std::string();
        },
        "");
}

/// --frames and --seconds, one or the other.
void AddCount(CLI::App* command, std::optional<std::uint64_t>& frames, std::optional<double>& seconds,
              const std::string& time) {
    // The same WholeNumber validator serves --frames of play and --jobs of export, with `what`
    // naming the unit in the message.
    CLI::Option* framesOption =
        command->add_option("--frames", frames, "Stop after N frames")->type_name("N")->check(WholeNumber("frames"));
    CLI::Option* secondsOption = command->add_option("--seconds", seconds, "Stop after S seconds of " + time)
                                     ->type_name("S")
                                     ->check(PositiveSeconds());
    // Giving both options is a parse error. Giving neither leaves both optionals empty, and the
    // run then goes until Ctrl-C.
    framesOption->excludes(secondsOption);
}

}  // namespace

std::unique_ptr<CLI::App> MakeParser(Arguments& arguments) {
    auto app = std::make_unique<CLI::App>(
        "Depth sensors through Orvo::OpenNI: what a configuration or a recording holds, people tracked in it, "
        "sessions recorded and played back.\n"
        "Without a CONFIG it runs on the virtual sensor, the project's simulated room.",
        "orvo-openni");
    // Naming no subcommand, or two of them, fails the parse.
    app->require_subcommand(1);
    // An option the subcommand does not know is an error; it is not passed up to the top-level
    // app.
    app->fallthrough(false);
    app->footer(
        "Another sensor: give its CONFIG.xml, with its module registered (sudo niReg -r MODULE.so, or "
        "OPEN_NI_INSTALL_PATH=FOLDER for a private registry).\n"
        "Exit codes: 0 done, 1 failed (the message names the file and the framework's status), 2 wrong argument, "
        "128 + the signal when stopped (130 for Ctrl-C, 141 when the reader of the output goes away).");

    CLI::App* info = app->add_subcommand("info",
                                         "What SOURCE gives: for a configuration its nodes, their current and "
                                         "supported output modes, field of view, maximum depth, capabilities and "
                                         "skeleton; for a recording its nodes, frames per node and duration");
    // A name without a dash makes a positional. When SOURCE is left out, InfoSource stays empty.
    info->add_option("SOURCE", arguments.InfoSource,
                     "OpenNI configuration file, or a recording (.oni) (default: the virtual sensor)")
        ->type_name("CONFIG.xml|RECORDING.oni")
        ->check(Named("a configuration file or a recording"));
    // A subcommand's callback runs only when that subcommand is parsed, so Chosen stays None until
    // a parse succeeds.
    info->callback([&arguments] { arguments.Chosen = Arguments::Command::Info; });

    const std::string outHelp =
        "Folder for depth.png, image.png, labels.png and point cloud cloud.ply of the frame showing the most of the "
        "tracked users (the most of them in view, then the most of their pixels; else the last frame; coloured by "
        "the image when the depth is registered to it), and joints.csv of the whole run (made if missing)";

    CLI::App* track = app->add_subcommand(
        "track",
        "Depth, image, users and scene: calibrates and tracks whoever enters, until the count or Ctrl-C. "
        "A RECORDING.oni plays as `play` does, in real time");
    track
        ->add_option("SOURCE", arguments.Track.Source,
                     "OpenNI configuration file, or a recording (.oni) (default: the virtual sensor)")
        ->type_name("CONFIG.xml|RECORDING.oni")
        ->check(Named("a configuration file or a recording"));
    // track has --seconds counted in sensor time, while play below gets only --frames.
    AddCount(track, arguments.Track.Frames, arguments.Track.Seconds, "sensor time");
    track->add_option("--out", arguments.Track.Out, outHelp)->type_name("DIR")->check(Named("a folder"));
    track->callback([&arguments] { arguments.Chosen = Arguments::Command::Track; });

    CLI::App* record = app->add_subcommand(
        "record",
        "Records the depth (losslessly, registered to the image where the sensor can) and the image (JPEG) of "
        "CONFIG to OUTPUT.oni, until the count or Ctrl-C; the file is complete either way");
    // Positionals are filled in the order they are added: `record out.oni` alone uses the default
    // sensor, and `record out.oni cam.xml` also sets the CONFIG.
    record
        ->add_option("OUTPUT", arguments.Record.Output,
                     "The recording to write (kept if it exists, unless --overwrite)")
        ->type_name("OUTPUT.oni")
        ->required()
        ->check(RecordingName());
    record->add_option("CONFIG", arguments.Record.Source, "OpenNI configuration file (default: the virtual sensor)")
        ->type_name("CONFIG.xml")
        ->check(Named("a configuration file"));
    AddCount(record, arguments.Record.Frames, arguments.Record.Seconds, "sensor time");
    record->add_flag("--overwrite", arguments.Record.Overwrite,
                     "Replace OUTPUT if it exists, once the new recording is complete");
    // The Record fields are filled by the options above before this callback runs.
    record->callback([&arguments] { arguments.Chosen = Arguments::Command::Record; });

    CLI::App* play = app->add_subcommand(
        "play",
        "Plays RECORDING.oni once through the tracking of `track` (users, events, pictures, joints.csv, "
        "cloud.ply), to its end, the count or Ctrl-C. The users are found by the user node of a registered module "
        "(the virtual sensor's, run from the build tree)");
    // play writes into the same TrackOptions as track (Source, Frames, Out); only Chosen tells the
    // two runs apart.
    play->add_option("RECORDING", arguments.Track.Source, "A recording made by `record` or another OpenNI program")
        ->type_name("RECORDING.oni")
        ->required()
        ->check(RecordingName());
    // This is transform rather than check, so that "max" reaches the field as 0.
    play->add_option("--speed", arguments.Track.Speed,
                     "Playback speed: 1 the recorded pace (the default), 2 twice as fast, 0.5 half; 0 or max as "
                     "fast as possible, every frame still played once")
        ->type_name("X")
        ->transform(Speed());
    play->add_option("--from", arguments.Track.From, "Start at depth frame FRAME (1 is the first)")
        ->type_name("FRAME")
        ->check(FrameNumber());
    // play has no --seconds, so there is no excludes pairing like the one AddCount makes.
    play->add_option("--frames", arguments.Track.Frames, "Stop after N frames")
        ->type_name("N")
        ->check(WholeNumber("frames"));
    play->add_option(
            "--out", arguments.Track.Out,
            "Folder for depth.png, image.png, labels.png and point cloud cloud.ply of the frame showing the most "
            "of the tracked users, as track chooses it (without colours: the framework's player keeps no "
            "viewpoint), and joints.csv of the whole run (made if missing)")
        ->type_name("DIR")
        ->check(Named("a folder"));
    play->callback([&arguments] { arguments.Chosen = Arguments::Command::Play; });

    CLI::App* repair = app->add_subcommand(
        "repair",
        "Recovers the complete frames of a recording cut short (the recorder killed, crashed, out of power or of "
        "disk), which does not play, into OUT.oni, which does; never replaces an existing file");
    repair->add_option("CUT", arguments.Repair.Cut, "The recording cut short")
        ->type_name("CUT.oni")
        ->required()
        ->check(RecordingName());
    // When OUT is left out, Repair.Output stays at its default.
    repair->add_option("OUT", arguments.Repair.Output, "The repaired recording to write (default: CUT.repaired.oni)")
        ->type_name("OUT.oni")
        ->check(RecordingName());
    repair->callback([&arguments] { arguments.Chosen = Arguments::Command::Repair; });

    CLI::App* exporter = app->add_subcommand(
        "export",
        "Every frame of each RECORDING as files other tools read, into DIR/<its name without .oni>/: depth/ (16-bit "
        "PNG, millimetres), image/, labels/ (16-bit user ids), frames.csv, intrinsics.json, skeleton.jsonl and, "
        "with --cloud, cloud/ (PLY). A folder is marked complete (export.json) only once all of it is written; "
        "complete ones are skipped, others exported again. See docs/export.md");
    // A reference, so the options below write straight into arguments.Export.
    ExportOptions& exportOptions = arguments.Export;
    exporter->add_option("RECORDING", exportOptions.Recordings, "Recordings made by `record` or another OpenNI program")
        ->type_name("RECORDING.oni")
        ->required()
        ->check(RecordingName());
    exporter->add_option("--out", exportOptions.Out, "The folder that receives one folder per recording")
        ->type_name("DIR")
        ->required()
        ->check(Named("a folder"));
    // With the delimiter, "depth,image" becomes two entries, and IsMember checks each of them
    // against ExportStreamNames. A name outside that list fails the parse.
    exporter
        ->add_option("--streams", exportOptions.Streams,
                     "What to write, separated by commas: depth, image, labels, skeleton, cloud (default: depth, "
                     "image, labels, skeleton); frames.csv and intrinsics.json are always written")
        ->type_name("LIST")
        ->delimiter(',')
        ->check(CLI::IsMember(ExportStreamNames()));
    // --cloud and "cloud" in --streams both turn the cloud stream on, because Streams in
    // Export.cpp ORs them together.
    exporter->add_flag("--cloud", exportOptions.Cloud, "Adds cloud/<frame>.ply, the point cloud of each depth frame");
    exporter
        ->add_option("--format", exportOptions.Format,
                     "folder (the default: the files above) or mcap: one DIR/<name>.mcap of ROS 2 messages for rviz2, "
                     "Foxglove, Rerun and ros2 bag, its images as JPEG unless --image-format png; see docs/ros2.md")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"folder", "mcap"}));
    exporter
        ->add_option("--image-format", exportOptions.ImageFormat,
                     "png (lossless, the default) or jpeg (quality 95, a few times smaller) for image/")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"png", "jpeg"}));
    // --from and --to are each checked alone here; Export throws a UsageError when --to comes
    // before --from.
    exporter->add_option("--from", exportOptions.From, "First frame to export (1 is the first)")
        ->type_name("FRAME")
        ->check(FrameNumber());
    exporter->add_option("--to", exportOptions.To, "Last frame to export")->type_name("FRAME")->check(FrameNumber());
    exporter->add_option("--every", exportOptions.Every, "Every N-th frame from the first (default 1: all)")
        ->type_name("N")
        ->check(FrameNumber());
    exporter->add_option("--jobs", exportOptions.Jobs, "Recordings exported at once (default: one per core)")
        ->type_name("N")
        ->check(WholeNumber("jobs"));
    exporter->add_flag("--overwrite", exportOptions.Overwrite, "Export again recordings whose folder is complete");
    exporter->add_flag("--check", exportOptions.CheckOnly,
                       "Only check the arguments and DIR (made if missing, writable, not in use) and exit: 0 when "
                       "the export would start, else its message and exit code; no recording is read");
    // The empty group hides --worker from the help. WorkerArguments in Export.cpp passes it to the
    // child processes it starts.
    exporter->add_flag("--worker", exportOptions.Worker)->group("");
    // The app owns the subcommand, so the captured `exporter` pointer stays valid for as long as
    // the parser lives.
    exporter->callback([&arguments, exporter] {
        arguments.Chosen = Arguments::Command::Export;
        // JPEG for size in an MCAP file, unless the image format is chosen.
        if (arguments.Export.Format == "mcap" && exporter->count("--image-format") == 0) {
            arguments.Export.ImageFormat = "jpeg";
        }
    });

    CLI::App* convert = app->add_subcommand(
        "convert",
        "Makes OUTPUT.oni, a recording that plays like one of `record`, from depth data made elsewhere: a ROS 2 MCAP "
        "file (a 16UC1 or 32FC1 depth Image topic with its CameraInfo, and an rgb8, bgr8 or compressed image topic) "
        "or a folder of 16-bit depth PNGs in millimetres (an export's folder, or numbered PNGs with --intrinsics or "
        "--fov and --fps). The depth is kept exactly; see docs/ros2.md");
    ConvertOptions& convertOptions = arguments.Convert;
    convert->add_option("INPUT", convertOptions.Input, "A ROS 2 MCAP file, or a folder of PNGs")
        ->type_name("FILE.mcap|DIR")
        ->required()
        ->check(Named("a file or a folder"));
    convert->add_option("OUTPUT", convertOptions.Output, "The recording to write (kept if it exists, unless --overwrite)")
        ->type_name("OUTPUT.oni")
        ->required()
        ->check(RecordingName());
    convert->add_option("--depth-topic", convertOptions.DepthTopic, "MCAP: the depth topic, when there are several")
        ->type_name("TOPIC")
        ->check(Named("a topic"));
    convert->add_option("--image-topic", convertOptions.ImageTopic, "MCAP: the image topic, when there are several")
        ->type_name("TOPIC")
        ->check(Named("a topic"));
    convert
        ->add_option("--intrinsics", convertOptions.Intrinsics,
                     "A folder of numbered PNGs: the camera, as the intrinsics.json of an export (width, height, fx, "
                     "fy, cx, cy)")
        ->type_name("FILE")
        ->check(Named("a file"));
    // With the delimiter and expected(2), "--fov 58,45" gives exactly two values, and Range keeps
    // each of them within 1 to 179 degrees.
    CLI::Option* fov = convert
                           ->add_option("--fov", convertOptions.Fov,
                                        "A folder of numbered PNGs: the horizontal and vertical field of view in "
                                        "degrees, the principal point at the centre")
                           ->type_name("H,V")
                           ->delimiter(',')
                           ->expected(2)
                           ->check(CLI::Range(1.0, 179.0));
    // --intrinsics and --fov are two ways to give the camera, so giving both is a parse error.
    convert->get_option("--intrinsics")->excludes(fov);
    convert->add_option("--fps", convertOptions.Fps, "A folder of numbered PNGs: the frame rate")
        ->type_name("N")
        ->check(CLI::Range(1.0, 1000.0));
    convert->add_flag("--mirror", convertOptions.Mirror,
                      "Mirror every frame left to right, for a camera that gives the true view (as ROS's do), so "
                      "that left and right are as in the recordings of a sensor, which mirrors");
    convert->add_flag("--overwrite", convertOptions.Overwrite,
                      "Replace OUTPUT if it exists, once the new recording is complete");
    convert->callback([&arguments] { arguments.Chosen = Arguments::Command::Convert; });

    CLI::App* view = app->add_subcommand(
        "view",
        "Shows SOURCE live in a browser: depth, image, users and their skeletons, the point cloud in 3D, the "
        "frame's numbers and the users' events; a recording with playback controls. Prints the address to open; "
        "runs until Ctrl-C");
    view->add_option("SOURCE", arguments.View.Source,
                     "OpenNI configuration file, or a recording (.oni) (default: the virtual sensor)")
        ->type_name("CONFIG.xml|RECORDING.oni")
        ->check(Named("a configuration file or a recording"));
    // 0 passes the range check; the option's help says it means any free port.
    view->add_option("--port", arguments.View.Port, "The port to serve on (default 8080; 0 any free port)")
        ->type_name("N")
        ->check(CLI::Range(0, 65535));
    view->add_option("--listen", arguments.View.Listen,
                     "Serve on ADDRESS (0.0.0.0 for every interface) instead of 127.0.0.1, this machine only; "
                     "the browser then needs the printed address, whose token allows the controls")
        ->type_name("ADDRESS")
        ->check(Named("an IP address"));
    view->add_option("--record-dir", arguments.View.RecordDir,
                     "A live sensor: the page's record button writes a new .oni file here (never replacing one)")
        ->type_name("DIR")
        ->check(Named("a folder"));
    view->callback([&arguments] { arguments.Chosen = Arguments::Command::View; });
    // Ownership passes to the caller, who must keep `arguments` alive until the parse is over.
    return app;
}

}  // namespace Orvo::Tool
