// The document tree as the cascade reader sees it: text nodes, names without namespace prefixes,
// the trainer's "_" entries, and the required children and texts whose absence is a missing
// value at the reader's check that asked for them.
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "sweepview/xml_detail.hpp"

namespace lumiscope {

namespace xml {

bool is_text(pugi::xml_node node) {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

std::string_view local_name(pugi::xml_node node) {
  std::string_view name = node.name();
  std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node first_element_child(pugi::xml_node node) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_element) return child;
  }
  return {};
}

pugi::xml_node child_named(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_element && local_name(child) == name) return child;
  }
  return {};
}

pugi::xml_node require_child(pugi::xml_node node, std::string_view name, std::string_view parent,
                             Location where) {
  pugi::xml_node child = child_named(node, name);
  if (!child) {
    fail_missing("no element \"" + std::string(name) + "\" in " + std::string(parent), where,
                 parent == "the cascade element" ? not_a_cascade : malformed);
  }
  return child;
}

bool is_entry(pugi::xml_node node) {
  return node.type() == pugi::node_element && local_name(node) == "_";
}

std::size_t count_child_nodes(pugi::xml_node node) {
  std::size_t count = 0;
  bool previous_text = false;
  for (pugi::xml_node child : node.children()) {
    bool text = is_text(child);
    if (!(text && previous_text)) ++count;
    previous_text = text;
  }
  return count;
}

std::string require_text(pugi::xml_node element, Location where) {
  pugi::xml_node first = element.first_child();
  if (!first || !is_text(first)) {
    fail_missing("element \"" + std::string(local_name(element)) + "\" has no text", where);
  }
  std::string text;
  for (pugi::xml_node node = first; node && is_text(node); node = node.next_sibling()) {
    text += node.value();
  }
  return text;
}

}  // namespace xml

}  // namespace lumiscope
