// HaarClassifier::from_xml: the cascade reader for OpenCV's cascade-trainer XML layout
// (stageParams / featureParams, one shared feature list that weak classifiers index); and the
// host loads, which also read text from memory and OpenCV's older layout (older_layout.cpp).
//
// Checks throw a CascadeError internally; the entry points catch it and return it, so that
// callers see every outcome as a value and decide which ones end the process.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "base/fatal.hpp"
#include "base/numbers.hpp"
#include "base/saturate.hpp"
#include "cascade/model.hpp"
#include "sweepview/cascade.hpp"
#include "sweepview/xml_detail.hpp"

namespace lumiscope {
namespace xml {

// Turns the XML of a cascade into a HaarClassifier. The bytes are checked as UTF-8 and parsed into
// a pugixml tree, which is then walked element by element, with the features read before the
// stages that index them. Every check here ends in fail, whose throw leaves the whole read at
// once, and caught turns it into the error side of the returned variant. from_xml takes the
// trainer layout only, while the host loads first choose between the two layouts. A caller's facts
// are filled last, from the same tree, while its document is still alive.
void fail(CascadeErrorKind kind, std::string message, std::string debug, std::string reason,
          Location where) {
  throw CascadeError{kind, std::move(message), std::move(debug), where, std::move(reason)};
}

// The prefix goes into the reason only; the message and the debug text stay the same whether the
// file is malformed or no cascade at all.
void fail_missing(const std::string &what, Location where, const std::string &reason_prefix) {
  std::string message = "missing value: " + what;
  fail(CascadeErrorKind::MissingValue, message, "MissingValue { " + debug_quote(what) + " }",
       reason_prefix + what, where);
}

void fail_unsupported(const std::string &reason, Location where) {
  fail(CascadeErrorKind::Unsupported, reason, "Unsupported { " + debug_quote(reason) + " }", reason,
       where);
}

}  // namespace xml

namespace {

using namespace xml;

std::string utf8_reason(const Utf8Check &utf8) {
  return "not UTF-8 text (valid up to byte " + std::to_string(utf8.valid_up_to) + ")";
}

// Reads the whole file before checking its encoding, since a multi-byte character may straddle two
// chunks. The default location is taken at the call, so an error points at the caller.
std::string read_file(const std::string &filename, Location where = Location::current()) {
  // Does not return: fail throws. The code after each call can therefore count on a valid
  // descriptor or a successful read.
  auto io_error = [&](int code) {
    std::string text = std::strerror(code);
    fail(CascadeErrorKind::Io,
         "cannot read the cascade file " + debug_quote(filename) + ": " + text,
         "Io { path: " + debug_quote(filename) + ", code: " + std::to_string(code) +
             ", message: " + debug_quote(text) + " }",
         "cannot read the file: " + text, where);
  };
  int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) io_error(errno);
  std::string contents;
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is tried again.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int code = errno;
      ::close(fd);
      io_error(code);
    }
    if (n == 0) break;
    contents.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  Utf8Check utf8 = check_utf8(contents);
  if (!utf8.valid) {
    fail(CascadeErrorKind::Io,
         "cannot read the cascade file " + debug_quote(filename) +
             ": stream did not contain valid UTF-8 (valid up to byte " +
             std::to_string(utf8.valid_up_to) + ")",
         "Io { path: " + debug_quote(filename) +
             ", kind: InvalidData, message: \"stream did not contain valid UTF-8\", " +
             utf8_error_fields(utf8) + " }",
         utf8_reason(utf8), where);
  }
  return contents;
}

}  // namespace

// --- Number conversion -------------------------------------------------------------------------

namespace {

std::string int_debug(IntErrorKind kind, std::string_view text, std::string_view element) {
  return std::string("Int { kind: ") + to_string(kind) + ", text: " + debug_quote(text) +
         ", element: " + debug_quote(element) + " }";
}

std::string float_debug(FloatErrorKind kind, std::string_view text, std::string_view element) {
  return std::string("Float { kind: ") + to_string(kind) + ", text: " + debug_quote(text) +
         ", element: " + debug_quote(element) + " }";
}

// "what went wrong: "text" in "element"", the plain form of a conversion error.
template <typename Kind>
std::string conversion_message(Kind kind, std::string_view text, std::string_view element) {
  return std::string(describe(kind)) + ": " + debug_quote(text) + " in \"" + std::string(element) +
         "\"";
}

}  // namespace

namespace xml {

// Callers narrow the result with a plain cast, so max must be the largest value of their target
// type; the cast is lossless only because of that bound.
std::uint64_t to_unsigned(std::string_view text, std::uint64_t max, std::string_view element,
                          Location where) {
  std::uint64_t value = 0;
  if (auto error = parse_unsigned(text, max, value)) {
    std::string message = conversion_message(*error, text, element);
    fail(CascadeErrorKind::Int, message, int_debug(*error, text, element), malformed + message,
         where);
  }
  return value;
}

// A failure here has the kind Float, as one in to_unsigned has the kind Int. TokenReader reports
// its failures as BadNumber instead, so callers can tell a bad rectangle or threshold from a bad
// entry in internalNodes or leafValues.
double to_double(std::string_view text, std::string_view element, Location where) {
  double value = 0;
  if (auto error = parse_double(text, value)) {
    std::string message = conversion_message(*error, text, element);
    fail(CascadeErrorKind::Float, message, float_debug(*error, text, element), malformed + message,
         where);
  }
  return value;
}

}  // namespace xml

namespace {

// Passes its own location on, so that an error names the line that asked for the element and not
// this helper.
std::uint8_t text_u8(pugi::xml_node element, Location where = Location::current()) {
  std::string text = require_text(element, where);
  return static_cast<std::uint8_t>(to_unsigned(text, max_u8, local_name(element), where));
}

// Numbers inside internalNodes and leafValues: a token that does not convert ends the load.
struct TokenReader {
  // Views into a string that the caller owns and must keep alive for as long as the reader is
  // used.
  std::vector<std::string_view> tokens;
  std::string_view element;

  // Indices count from 0 but the message counts from 1: an internalNodes text of three tokens
  // fails at index 3 as "token 4".
  std::string_view token(std::size_t index, Location where) const {
    if (index >= tokens.size()) {
      fail_missing("token " + std::to_string(index + 1) + " of \"" + std::string(element) + "\"",
                   where);
    }
    return tokens[index];
  }

  template <typename F>
  F to_float(std::size_t index, Location where = Location::current()) const {
    std::string_view text = token(index, where);
    F value = 0;
    std::optional<FloatErrorKind> error;
    // A float is parsed as one directly. Going through a double would round twice and could change
    // the last bit.
    if constexpr (std::is_same_v<F, float>) {
      error = parse_float(text, value);
    } else {
      error = parse_double(text, value);
    }
    if (error) {
      std::string debug = float_debug(*error, text, element);
      fail(CascadeErrorKind::BadNumber,
           "invalid number in \"" + std::string(element) + "\": " + debug, debug,
           malformed + conversion_message(*error, text, element), where);
    }
    return value;
  }

  // Checks only that the token is an unsigned number that fits; whether it lies within a list is
  // for the caller to test.
  std::size_t to_index(std::size_t index, Location where = Location::current()) const {
    std::string_view text = token(index, where);
    std::uint64_t value = 0;
    if (auto error = parse_unsigned(text, max_usize, value)) {
      std::string debug = int_debug(*error, text, element);
      fail(CascadeErrorKind::BadNumber,
           "invalid number in \"" + std::string(element) + "\": " + debug, debug,
           malformed + conversion_message(*error, text, element), where);
    }
    return static_cast<std::size_t>(value);
  }
};

}  // namespace

// --- The layout --------------------------------------------------------------------------------

HaarClassifierFeature xml::read_feature(pugi::xml_node entry) {
  // Takes every element child of "rects" as one rectangle, whatever its name, and keeps them in
  // file order. The first bad rectangle ends the load, so no partly read feature is returned.
  pugi::xml_node rects = require_child(entry, "rects", "a feature entry");
  HaarClassifierFeature feature;
  for (pugi::xml_node rect : rects.children()) {
    // The parser keeps whitespace and comments as nodes, so what stands between the rectangles has
    // to be passed over.
    if (rect.type() != pugi::node_element) continue;
    std::string text = require_text(rect);
    std::vector<std::string_view> tokens = split_white_space(text);
    if (tokens.size() != 5) {
      fail(CascadeErrorKind::TokenCount,
           "assertion failed: `(left == right)`\n  left: `" + std::to_string(tokens.size()) +
               "`,\n right: `5`: Expected values for features: x, y, width, height, weight",
           "TokenCount { found: " + std::to_string(tokens.size()) + ", expected: 5 }",
           malformed + "a rectangle of " + std::to_string(tokens.size()) +
               " numbers; x, y, width, height and weight are expected",
           Location::current());
    }
    // The weight is converted first, then the four coordinates.
    double weight = to_double(tokens[4], "rects");
    // When the weight and a coordinate are both bad, the weight's error is the one reported,
    // because its conversion has already run.
    HaarClassifierFeatureRect r;
    r.tl_x = static_cast<std::uint8_t>(to_unsigned(tokens[0], max_u8, "rects"));
    r.tl_y = static_cast<std::uint8_t>(to_unsigned(tokens[1], max_u8, "rects"));
    r.width = static_cast<std::uint8_t>(to_unsigned(tokens[2], max_u8, "rects"));
    r.height = static_cast<std::uint8_t>(to_unsigned(tokens[3], max_u8, "rects"));
    // Cascade files write weights as decimals such as "-1.", hence the parse as a double; the
    // 16-bit integer stored keeps no fraction.
    r.weight = saturating_cast<std::int16_t>(weight);
    feature.rects.push_back(r);
  }
  return feature;
}

namespace {

// The first four tokens of internalNodes are read by position: "0 -1 7 0.5" gives left 0, right
// -1, feature 7 and threshold 0.5. Tokens after the fourth are ignored. The list of features must
// be complete before the first call, since the index is resolved at once.
HaarClassifierStageClassifier read_weak_classifier(
    pugi::xml_node entry, const std::vector<HaarClassifierFeature> &features) {
  HaarClassifierStageClassifier weak;
  pugi::xml_node nodes = require_child(entry, "internalNodes", "a weak classifier entry");
  std::string nodes_text = require_text(nodes);
  // nodes_text must stay a named string, because the tokens point into it.
  TokenReader internal{split_white_space(nodes_text), "internalNodes"};
  weak.left = internal.to_float<float>(0);
  weak.right = internal.to_float<float>(1);
  std::size_t index = internal.to_index(2);
  // Tested before the list is read: with 7 features, index 6 is the last one accepted.
  if (index >= features.size()) {
    fail(CascadeErrorKind::IndexOutOfRange,
         "index out of bounds: the len is " + std::to_string(features.size()) +
             " but the index is " + std::to_string(index),
         "IndexOutOfRange { len: " + std::to_string(features.size()) +
             ", index: " + std::to_string(index) + " }",
         malformed + "a weak classifier names feature " + std::to_string(index) + " of " +
             std::to_string(features.size()),
         Location::current());
  }
  weak.feature = features[index];
  weak.threshold = internal.to_float<double>(3);

  pugi::xml_node leaves = require_child(entry, "leafValues", "a weak classifier entry");
  std::string leaves_text = require_text(leaves);
  TokenReader leaf{split_white_space(leaves_text), "leafValues"};
  // Takes as many leaf values as the text holds, in their order.
  weak.leaf_values.reserve(leaf.tokens.size());
  for (std::size_t i = 0; i < leaf.tokens.size(); ++i) {
    weak.leaf_values.push_back(leaf.to_float<double>(i));
  }
  return weak;
}

HaarClassifierStage read_stage(pugi::xml_node entry,
                               const std::vector<HaarClassifierFeature> &features) {
  HaarClassifierStage stage;
  pugi::xml_node count = require_child(entry, "maxWeakCount", "a stage entry");
  // The declared count is stored as written and not compared with the entries;
  // weak_classifiers.size() tells how many were really read.
  stage.max_weak_count =
      static_cast<std::size_t>(to_unsigned(require_text(count), max_usize, "maxWeakCount"));
  pugi::xml_node threshold = require_child(entry, "stageThreshold", "a stage entry");
  stage.treshold = to_double(require_text(threshold), "stageThreshold");
  pugi::xml_node weak_list = require_child(entry, "weakClassifiers", "a stage entry");
  for (pugi::xml_node weak : weak_list.children()) {
    if (weak.type() == pugi::node_element && local_name(weak) == "_") {
      stage.weak_classifiers.push_back(read_weak_classifier(weak, features));
    }
  }
  return stage;
}

// 1-based line and column of a byte offset, for syntax error messages.
std::string position_of(std::string_view text, std::ptrdiff_t offset) {
  // Keeps the offset within the text, so a negative one counts as the start and one past the end
  // as the end.
  std::size_t end =
      std::min(text.size(), static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, offset)));
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // UTF-8 continuation bytes, 10xxxxxx in binary, are left out, so a character of two or three
      // bytes moves the column by one.
      ++column;
    }
  }
  return std::to_string(line) + ":" + std::to_string(column);
}

// Parses the text; the document lives in `document`. Returns the cascade element.
pugi::xml_node parse(std::string_view contents, pugi::xml_document &document,
                     bool print_syntax_error) {
  // Whitespace-only text, comments and processing instructions stay nodes of their own.
  constexpr unsigned flags =
      pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi;
  // pugixml copies the buffer here, so the tree does not depend on contents afterwards. The
  // encoding is given rather than detected, which fits the UTF-8 check made before.
  pugi::xml_parse_result parsed =
      document.load_buffer(contents.data(), contents.size(), flags, pugi::encoding_utf8);
  if (!parsed) {
    std::string description =
        std::string(parsed.description()) + " at " + position_of(contents, parsed.offset);
    // Only from_xml can ask for this line on standard output; the host loads pass false and get
    // the error as a value alone.
    if (print_syntax_error) {
      std::printf("Error: %s.\n", description.c_str());
      std::fflush(stdout);
    }
    fail(CascadeErrorKind::Xml, description,
         "Xml { message: " + debug_quote(parsed.description()) +
             ", offset: " + std::to_string(parsed.offset) + " }",
         "not well-formed XML: " + description, Location::current());
  }

  // In files that OpenCV writes, the document element is opencv_storage and the cascade is its
  // first element child. The name of that child is not checked here. The node is a handle into the
  // document and is valid only while the document lives.
  pugi::xml_node cascade = first_element_child(document.document_element());
  if (!cascade) {
    fail_missing("the document element has no element child", Location::current(), not_a_cascade);
  }
  return cascade;
}

// The order of the checks decides which error a file with several gaps reports: "features" and
// "stages" come first, then the sizes and the parameters, and only then the entries themselves.
HaarClassifier read_trainer_layout(pugi::xml_node cascade) {
  pugi::xml_node features_node = require_child(cascade, "features", "the cascade element");
  pugi::xml_node stages_node = require_child(cascade, "stages", "the cascade element");

  HaarClassifier classifier;
  classifier.height = text_u8(require_child(cascade, "height", "the cascade element"));
  classifier.width = text_u8(require_child(cascade, "width", "the cascade element"));
  pugi::xml_node stage_params = require_child(cascade, "stageParams", "the cascade element");
  pugi::xml_node max_weak = require_child(stage_params, "maxWeakCount", "\"stageParams\"");
  classifier.stage_max_weak_count =
      static_cast<std::size_t>(to_unsigned(require_text(max_weak), max_usize, "maxWeakCount"));
  pugi::xml_node feature_params = require_child(cascade, "featureParams", "the cascade element");
  classifier.feature_max_cat_count =
      text_u8(require_child(feature_params, "maxCatCount", "\"featureParams\""));

  // Counts nodes of every kind, including the whitespace and comments that the parser keeps: two
  // entries with whitespace before, between and after them count as 5. The number of stages read
  // is stages.size(). For the two reserves the count serves as an upper bound.
  classifier.stage_num = count_child_nodes(stages_node);
  classifier.stages.reserve(classifier.stage_num);
  classifier.features.reserve(count_child_nodes(features_node));

  // Features first, whatever their place in the file, so that every index resolves.
  for (pugi::xml_node entry : features_node.children()) {
    if (is_entry(entry)) classifier.features.push_back(read_feature(entry));
  }
  for (pugi::xml_node entry : stages_node.children()) {
    if (is_entry(entry)) classifier.stages.push_back(read_stage(entry, classifier.features));
  }
  return classifier;
}

// What a load keeps beside the model it read: the layout, and OpenCV's reading of the same
// element with the features it marks tilted.
CascadeFacts facts_of(pugi::xml_node cascade, bool older_layout) {
  std::shared_ptr<const cascade::Model> full = full_model(cascade);
  const auto tilted = std::count_if(full->features.begin(), full->features.end(),
                                    [](const cascade::Feature &f) { return f.tilted; });
  // The tilted features are counted before the model is moved from, and the move hands over the
  // only pointer held here.
  return CascadeFacts{older_layout, static_cast<std::size_t>(tilted), std::move(full)};
}

// Reads the trainer layout without looking for the older one, so a file in that layout fails here
// on its missing "features". The document is declared in this function because the cascade node
// points into it until the facts are made.
HaarClassifier read_cascade(const std::string &filename, bool print_syntax_error,
                            CascadeFacts *facts) {
  std::string contents = read_file(filename);
  pugi::xml_document document;
  pugi::xml_node cascade = parse(contents, document, print_syntax_error);
  HaarClassifier classifier = read_trainer_layout(cascade);
  // Assigned only once everything has been read, so a failed load leaves the caller's facts as
  // they were.
  if (facts) *facts = facts_of(cascade, false);
  return classifier;
}

// The trainer writes the kind of its features; a cascade without one is taken for Haar.
void check_feature_type(pugi::xml_node cascade) {
  pugi::xml_node type = child_named(cascade, "featureType");
  if (!type) return;
  const std::string text = type.child_value();
  const std::vector<std::string_view> words = split_white_space(text);
  // A single word is compared without the space around it, so " HAAR " passes. Empty text or
  // several words are kept whole, so that the error quotes what the file says; a present but empty
  // element is therefore refused, unlike a missing one.
  const std::string_view name = words.size() == 1 ? words[0] : std::string_view(text);
  if (name == "HAAR") return;
  const std::string known = name == "LBP" ? "an LBP cascade" : name == "HOG" ? "a HOG cascade" : "";
  fail_unsupported((known.empty() ? "a cascade of " + debug_quote(name) + " features" : known) +
                       ": lumiscope reads Haar-feature cascades",
                   Location::current());
}

// A host load of UTF-8 text, in either layout.
HaarClassifier read_host_text(std::string_view contents, CascadeFacts *facts) {
  pugi::xml_document document;
  pugi::xml_node cascade = parse(contents, document, /*print_syntax_error=*/false);
  // Decided before the other checks, because the trainer reader requires a "features" element and
  // the older layout has none.
  if (is_older_layout(cascade)) {
    HaarClassifier classifier = read_older_layout(cascade);
    if (facts) *facts = facts_of(cascade, true);
    return classifier;
  }
  check_feature_type(cascade);
  HaarClassifier classifier = read_trainer_layout(cascade);
  if (facts) *facts = facts_of(cascade, false);
  return classifier;
}

// Catches CascadeError alone; anything else, such as a failed allocation, passes on to the caller.
// The error is caught by non-const reference so that its strings can be moved into the variant.
template <typename Read>
std::variant<HaarClassifier, CascadeError> caught(Read read) {
  try {
    return read();
  } catch (CascadeError &error) {
    return std::move(error);
  }
}

}  // namespace

std::variant<HaarClassifier, CascadeError> HaarClassifier::from_xml(const std::string &filename,
                                                                    bool print_syntax_error,
                                                                    CascadeFacts *facts) {
  return caught([&] { return read_cascade(filename, print_syntax_error, facts); });
}

std::variant<HaarClassifier, CascadeError> HaarClassifier::from_host_text(std::string_view text,
                                                                          CascadeFacts *facts) {
  return caught([&] {
    // Text from memory does not pass through read_file, so its encoding is checked here, with an
    // error of the same kind but without a path.
    Utf8Check utf8 = check_utf8(text);
    if (!utf8.valid) {
      fail(CascadeErrorKind::Io, utf8_reason(utf8),
           "Io { kind: InvalidData, " + utf8_error_fields(utf8) + " }", utf8_reason(utf8),
           Location::current());
    }
    return read_host_text(text, facts);
  });
}

std::variant<HaarClassifier, CascadeError> HaarClassifier::from_host_file(
    const std::string &filename, CascadeFacts *facts) {
  // The string returned by read_file lives until the whole call has finished, so the view that
  // read_host_text takes of it stays valid.
  return caught([&] { return read_host_text(read_file(filename), facts); });
}

}  // namespace lumiscope
