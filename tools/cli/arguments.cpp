/*
 * Turns the words of the heatmap and inspect command lines into their option structs. CLI11 only
 * sorts the words into flags, positionals and raw strings; the strings are converted afterwards,
 * and one that is still empty counts as not given. Combinations are checked once the values are
 * known: those that contradict each other throw UsageError, while those that merely have no effect
 * are collected in options.ineffective by note_ineffective. A request for help or the version
 * returns before the values are converted or checked.
 */
#include "cli/arguments.hpp"

#include <CLI/CLI.hpp>
#include <regex>

#include "base/failure.hpp"
#include "cli/option_values.hpp"
#include "lumiscope.h"

namespace lumiscope::tool {

namespace {

// CLI11's words for what went wrong, in the tool's own where a user meets them often.
[[noreturn]] void throw_usage(const CLI::ParseError &error) {
  const std::string text = error.what();
  // Picks the option's name out of CLI11's text: "--crf: 1 required TEXT missing" gives "--crf" as
  // the first group, and the user reads "--crf needs a value". It depends on CLI11's wording; a
  // text that does not match is passed on unchanged.
  static const std::regex missing_value("^(-[-\\w]+): .*(required .* missing|At least)");
  std::smatch match;
  // The cast to a pointer gives null for the other kinds of parse error, which then keep CLI11's
  // own text. The match refers into the string searched, so text has to be a named variable that
  // outlives it.
  if (dynamic_cast<const CLI::ArgumentMismatch *>(&error) &&
      std::regex_search(text, match, missing_value)) {
    throw UsageError(match[1].str() + " needs a value");
  }
  throw UsageError(text);
}

// What the options given cannot do with the others. The ones that depend on the cascade or the
// frame (stages beyond the cascade's, window sizes outside those scanned) are found by run().
void note_ineffective(Options &options, bool stages, bool window_sizes, bool normalise) {
  std::vector<std::string> &said = options.ineffective;
  // Heatmap and Drawing would also come out as "detections" here, but the one message that uses
  // this name is not made for those two views.
  const char *view = options.view == View::Work     ? "work"
                     : options.view == View::Stages ? "stages"
                                                    : "detections";
  if (stages && options.view != View::Heatmap && options.view != View::Drawing) {
    said.push_back(std::string("--stages chooses the stages that draw, which --view ") + view +
                   " does not show: every window still runs through every stage it reaches");
  }
  // The test for an empty list skips this when the message above was added, so that --stages is
  // remarked on once. The end of a span is exclusive: 3:3 would run from stage 3 to stage 2, which
  // is no stage at all.
  if (stages && options.stages.first == options.stages.last && said.empty()) {
    const std::string a = std::to_string(options.stages.first);
    said.push_back("--stages " + a + ":" + a + " draws nothing: it holds no stage (A:B draws " +
                   "stages A to B - 1), so the picture is flat");
  }
  if (window_sizes && options.mode == LUMISCOPE_MODE_DETECTOR) {
    said.push_back(
        "--window-sizes is not used in detector mode: give --min-size and --max-size instead");
  }
  if (options.legend && options.view == View::Detections) {
    said.push_back("--legend adds a colour bar, which --view detections does not have");
  }
  // A given --range also sets Normalise::Global, so it is excluded here: with it the colours do
  // follow a range the user chose, and the remark would be wrong.
  if (normalise && !options.range && options.normalise == Normalise::Global &&
      options.view == View::Stages) {
    said.push_back(
        "--normalise global does not change --view stages, which spans the cascade's stage "
        "count on every frame");
  }
  // Grouping needs a --min-neighbors above 0, so "--min-neighbors 0 --group-eps 0.3" is remarked
  // on as well. This returns early when there is nothing to say; a further check has to go above
  // it.
  if (!options.group_eps || options.min_neighbors != 0) return;
  said.push_back(
      "--group-eps is used with --min-neighbors N; without it the windows are not "
      "grouped");
}

}  // namespace

Options parse_arguments(std::vector<std::string> args) {
  // Only one leading word is dropped, so "heatmap heatmap -o out.png" reads an input named
  // heatmap. The test for an empty list comes after it, so that the bare command name is also
  // reported as having no INPUT.
  if (!args.empty() && args[0] == "heatmap") args.erase(args.begin());
  if (args.empty()) throw UsageError("no INPUT given");

  Options options;
  CLI::App app("lumiscope");
  app.set_help_flag();  // the help is usage_text, printed by main()
  app.allow_extras();   // unknown options are reported below, in the tool's words
  // Lists rather than single strings, so that a surplus INPUT or -o reaches the checks near the
  // end, which quote the first two names in their message.
  std::vector<std::string> inputs, outputs;
  std::string factor, overlay, threads, crf, fps, frames, duration, range, normalise, format;
  std::string view, colormap, stages, window_sizes, min_neighbors, group_eps;
  std::string mode, scale_factor, min_size, max_size;
  std::string start_frame, encoder_threads;
  // Lets a repeated option override the earlier one: "--crf 18 --crf 23" leaves "23". Without this
  // policy CLI11 would treat the repetition as an error.
  auto last = [](CLI::Option *option) {
    return option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  };
  app.add_option("INPUT", inputs);
  app.add_option("-o,--output", outputs)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  last(app.add_option("--cascade", options.cascade));
  last(app.add_option("--min-face-factor", factor));
  last(app.add_option("--overlay", overlay));
  last(app.add_option("--threads", threads));
  last(app.add_option("-f,--format", format));
  last(app.add_option("--crf", crf));
  last(app.add_option("--fps", fps));
  last(app.add_option("--frames", frames));
  last(app.add_option("--duration", duration));
  last(app.add_option("--start-frame", start_frame));
  last(app.add_option("--encoder-threads", encoder_threads));
  last(app.add_option("--normalise,--normalize", normalise));
  last(app.add_option("--range", range));
  last(app.add_option("--view", view));
  last(app.add_option("--colormap,--colourmap", colormap));
  last(app.add_option("--stages", stages));
  last(app.add_option("--window-sizes", window_sizes));
  last(app.add_option("--min-neighbors,--min-neighbours", min_neighbors));
  last(app.add_option("--group-eps", group_eps));
  last(app.add_option("--mode", mode));
  last(app.add_option("--scale-factor", scale_factor));
  last(app.add_option("--min-size", min_size));
  last(app.add_option("--max-size", max_size));
  app.add_flag("--side-by-side", options.side_by_side);
  app.add_flag("--legend", options.legend);
  app.add_flag("--preview", options.preview);
  app.add_flag("--no-audio", options.no_audio);
  app.add_flag("--verbose", options.verbose);
  app.add_flag("-q,--quiet", options.quiet);
  app.add_flag("-n,--no-clobber", options.no_clobber);
  app.add_flag("--strict", options.strict);
  app.add_flag("-h,--help", options.help);
  app.add_flag("--version", options.version);
  std::reverse(args.begin(), args.end());  // CLI11 takes them last first
  try {
    app.parse(args);
  } catch (const CLI::ParseError &error) {
    throw_usage(error);
  }
  // Returns before the values are looked at, so "--help --crf x" still shows the help. What CLI11
  // itself refuses, such as an option without its value, has already thrown by now.
  if (options.help || options.version) return options;
  // Words CLI11 could not place were kept by allow_extras() and are looked at here. A bare "--" is
  // let through, and the first other one is reported by name.
  for (const std::string &extra : app.remaining()) {
    if (extra != "--") throw UsageError("unknown option " + extra);
  }

  if (!factor.empty()) parse_min_face_factor(factor, options);
  if (!overlay.empty()) options.overlay = parse_alpha(overlay);
  if (!threads.empty()) options.threads = parse_count<unsigned>("--threads", threads, 0, 1024);
  if (!format.empty()) options.format = parse_format(format);
  // Uses the wider of the two ranges in the help, VP9's, since the output's codec is not looked at
  // here: 60 passes this check even when the video will be H.264, whose scale ends at 51.
  if (!crf.empty()) options.crf = parse_count<int>("--crf", crf, 0, 63);
  if (!fps.empty()) options.fps = parse_positive("--fps", fps, 1000);
  // The limit 1L << 40 is 1,099,511,627,776 frames. The shift needs a long of 64 bits, as 64-bit
  // Linux has.
  if (!frames.empty()) options.max_frames = parse_count<long>("--frames", frames, 1, 1L << 40);
  if (!start_frame.empty()) {
    options.start_frame = parse_count<long>("--start-frame", start_frame, 0, 1L << 40);
  }
  if (!encoder_threads.empty()) {
    options.encoder_threads = parse_count<int>("--encoder-threads", encoder_threads, 1, 64);
  }
  if (!duration.empty()) options.max_seconds = parse_positive("--duration", duration, 1e9);
  if (!normalise.empty()) options.normalise = parse_normalise(normalise);
  // Has to come after --normalise, whose value it overrides: "--normalise per-frame --range 0:10"
  // ends up with Normalise::Global, whatever the order on the command line.
  if (!range.empty()) {
    options.range = parse_range(range);
    options.normalise = Normalise::Global;
  }
  if (!view.empty()) options.view = parse_view(view);
  if (!colormap.empty()) options.colormap = parse_colormap(colormap);
  if (!stages.empty()) options.stages = parse_span("--stages", stages, "0:5");
  if (!window_sizes.empty())
    options.window_sizes = parse_span("--window-sizes", window_sizes, "40:120");
  if (!min_neighbors.empty()) {
    options.min_neighbors =
        parse_count<std::uint32_t>("--min-neighbors", min_neighbors, 0, UINT32_MAX);
  }
  if (!group_eps.empty()) {
    // Its range is the library's to check.
    options.group_eps = parse_number(group_eps);
    if (!options.group_eps) throw UsageError("--group-eps wants a number, not '" + group_eps + "'");
  }
  if (!mode.empty()) {
    if (mode != "specified" && mode != "detector")
      throw UsageError("--mode wants specified or detector, not '" + mode + "'");
    // These numbers must agree with the library's mode constants, because note_ineffective
    // compares the same field with LUMISCOPE_MODE_DETECTOR.
    options.mode = mode == "detector" ? 1 : 0;
  }
  if (!scale_factor.empty()) {
    // Its range is the library's to check.
    options.scale_factor = parse_number(scale_factor);
    if (!options.scale_factor)
      throw UsageError("--scale-factor wants a number, not '" + scale_factor + "'");
  }
  if (!min_size.empty())
    options.min_size = parse_count<std::uint32_t>("--min-size", min_size, 1, UINT32_MAX);
  if (!max_size.empty())
    options.max_size = parse_count<std::uint32_t>("--max-size", max_size, 1, UINT32_MAX);
  // The detector's options are an error without its mode. The message names one option, the first
  // given in the order tested: "--min-size 40 --scale-factor 1.1" is answered with --scale-factor.
  if (options.mode == 0 && (options.scale_factor || options.min_size || options.max_size)) {
    throw UsageError(std::string(options.scale_factor ? "--scale-factor"
                                 : options.min_size   ? "--min-size"
                                                      : "--max-size") +
                     " sets the detector's scan: give it with --mode detector");
  }
  const bool detections = options.view == View::Detections;
  // Tests the raw strings, not the parsed values: "--view work --min-neighbors 0" is refused too,
  // although 0 asks for no grouping. If both options were given, --min-neighbors is the one named.
  if (!detections && (!min_neighbors.empty() || !group_eps.empty())) {
    throw UsageError(std::string(min_neighbors.empty() ? "--group-eps" : "--min-neighbors") +
                     " groups detections: give it with --view detections");
  }
  // Any --normalise counts here, even per-frame, so its string is tested instead of the resulting
  // mode. --range is named first when both were given.
  if (detections && (options.range || !normalise.empty())) {
    throw UsageError(std::string(options.range ? "--range" : "--normalise") +
                     " sets a colour range, which --view detections does not have");
  }
  if (options.quiet && options.verbose)
    throw UsageError("--quiet and --verbose exclude each other");

  if (inputs.empty()) throw UsageError("no INPUT given");
  if (inputs.size() > 1) {
    throw UsageError("more than one input given ('" + inputs[0] + "', '" + inputs[1] + "')");
  }
  options.input = inputs[0];
  if (outputs.size() > 1) {
    throw UsageError("more than one output given ('" + outputs[0] + "', '" + outputs[1] +
                     "'): give -o once");
  }
  if (!outputs.empty()) options.output = outputs[0];
  // Tests the value and not the list, so an empty name given with -o is refused like a missing
  // one.
  if (options.output.empty()) throw UsageError("no output given (-o OUTPUT)");
  // Comes last because it reads the final values, after --range has changed the normalisation and
  // the errors have been thrown. The flags tell it which options were given, which the values
  // alone cannot show: a default looks the same as an explicit equal value.
  note_ineffective(options, !stages.empty(), !window_sizes.empty(), !normalise.empty());
  return options;
}

bool is_inspect(const std::vector<std::string> &args) {
  return !args.empty() && args[0] == "inspect";
}

// The first word is dropped without being looked at, so call this only when is_inspect() returned
// true: erasing from an empty list is undefined behaviour.
InspectOptions parse_inspect_arguments(std::vector<std::string> args) {
  args.erase(args.begin());
  InspectOptions options;
  CLI::App app("lumiscope inspect");
  app.set_help_flag();
  app.allow_extras();
  std::vector<std::string> files;
  std::string factor, window_sizes;
  app.add_option("FILES", files);
  app.add_option("--min-face-factor", factor)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--window-sizes", window_sizes)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("-h,--help", options.help);
  // CLI11 reads the list from its back, as in parse_arguments. The reversal must come after the
  // command word is removed, which would otherwise no longer be at the front.
  std::reverse(args.begin(), args.end());
  try {
    app.parse(args);
  } catch (const CLI::ParseError &error) {
    throw_usage(error);
  }
  // Comes before the count of files, so that "inspect --help" works without a CASCADE.
  if (options.help) return options;
  for (const std::string &extra : app.remaining()) {
    if (extra != "--") throw UsageError("unknown option " + extra + " for inspect");
  }
  if (!factor.empty()) {
    options.min_face_factor =
        parse_count<std::uint32_t>("--min-face-factor", factor, 1, UINT32_MAX);
  }
  if (!window_sizes.empty()) {
    options.window_sizes = parse_span("--window-sizes", window_sizes, "40:120");
  }
  if (files.empty()) throw UsageError("inspect needs a CASCADE");
  if (files.size() > 2) throw UsageError("inspect takes a CASCADE and one IMAGE at most");
  // The position decides the role: the first file is the cascade, the second the image. With one
  // file, options.image keeps its default.
  options.cascade = files[0];
  if (files.size() == 2) options.image = files[1];
  return options;
}

}  // namespace lumiscope::tool
