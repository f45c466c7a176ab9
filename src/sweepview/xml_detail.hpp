// The cascade readers' shared parts: the document tree as they see it, number conversion and
// the checks that throw a CascadeError (xml_reader.cpp), used by both layouts' readers.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <pugixml.hpp>
#include <source_location>
#include <string>
#include <string_view>

#include "sweepview/cascade.hpp"

namespace lumiscope::xml {

using Location = std::source_location;

constexpr std::uint64_t max_u8 = std::numeric_limits<std::uint8_t>::max();
constexpr std::uint64_t max_usize = std::numeric_limits<std::size_t>::max();

// The reason of a cascade whose content is wrong, and of one without the cascade's elements.
inline const std::string malformed = "a malformed cascade: ";
inline const std::string not_a_cascade = "not an OpenCV cascade: ";

[[noreturn]] void fail(CascadeErrorKind kind, std::string message, std::string debug,
                       std::string reason, Location where);
// A missing element, text or token; `reason_prefix` says what that makes of the file.
[[noreturn]] void fail_missing(const std::string &what, Location where,
                               const std::string &reason_prefix = malformed);
// A cascade that is well formed but not one lumiscope evaluates.
[[noreturn]] void fail_unsupported(const std::string &reason, Location where);

bool is_text(pugi::xml_node node);
// Tag name without any namespace prefix.
std::string_view local_name(pugi::xml_node node);
// An element named "_": the entries of a list.
bool is_entry(pugi::xml_node node);
pugi::xml_node first_element_child(pugi::xml_node node);
// The first child element with this local name; nothing deeper is searched.
pugi::xml_node child_named(pugi::xml_node node, std::string_view name);
// child_named, a missing value when there is none. Missing children of the cascade element
// make the file no cascade at all.
pugi::xml_node require_child(pugi::xml_node node, std::string_view name, std::string_view parent,
                             Location where = Location::current());
// Child nodes of every kind; adjacent text and CDATA sections count as one text node.
std::size_t count_child_nodes(pugi::xml_node node);
// The element's text, which exists only when its first child node is text.
std::string require_text(pugi::xml_node element, Location where = Location::current());

std::uint64_t to_unsigned(std::string_view text, std::uint64_t max, std::string_view element,
                          Location where = Location::current());
double to_double(std::string_view text, std::string_view element,
                 Location where = Location::current());

// A feature's rectangles from the child "rects" of `entry`, every feature upright.
HaarClassifierFeature read_feature(pugi::xml_node entry);

// OpenCV's older layout: a cascade element without "features" whose type_id names the older
// layout or that has a "size".
bool is_older_layout(pugi::xml_node cascade);
HaarClassifier read_older_layout(pugi::xml_node cascade);

// The whole model of the same cascade element as OpenCV reads it (cascade::read_model), for
// detector mode and hosts; read after a successful read.
std::shared_ptr<const cascade::Model> full_model(pugi::xml_node cascade);

}  // namespace lumiscope::xml
