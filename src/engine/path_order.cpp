/*
 * Splits a path into a list of component strings and compares those lists, so equality, prefix and
 * order all share one notion of a component; each call rebuilds the lists and nothing is kept
 * between calls.
 */
#include "engine/path_order.h"

#include <algorithm>

namespace tessarine::engine {

std::vector<std::string> path_components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const std::filesystem::path& element : path) {
    std::string text = element.native();
    if (text.empty()) continue;  // trailing separator
    // The root may be written with several slashes ("///"); it is one root.
    if (text.front() == '/') text = "/";
    // A "." is dropped only once a component is in the list, so "a/./b" gives a, b while "./a"
    // keeps its leading ".".
    if (text == "." && !out.empty()) continue;
    out.push_back(std::move(text));
  }
  return out;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_components(a) == path_components(b);
}

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& base) {
  const std::vector<std::string> whole = path_components(path);
  const std::vector<std::string> front = path_components(base);
  if (front.size() > whole.size()) return false;
  return std::equal(front.begin(), front.end(), whole.begin());
}

bool path_less(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::vector<std::string> left = path_components(a);
  const std::vector<std::string> right = path_components(b);
  // A list that is a proper prefix of the other sorts first.
  return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
}

}  // namespace tessarine::engine
