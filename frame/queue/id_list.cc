#include "frame/queue/id_list.h"

#include <charconv>

#include "lib/text.h"

namespace frame {
namespace {

void append_id(std::string& text, std::string_view id) {
  if (!text.empty()) text += ',';
  text += id;
}

}  // namespace

std::string id_list(const std::vector<unsigned long long>& ids) {
  std::string text;
  // Each number is written into a buffer on the stack: no temporary string per id.
  char digits[24];
  for (const unsigned long long id : ids) {
    const auto written = std::to_chars(digits, digits + sizeof digits, id);
    append_id(text, std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
  }
  return text;
}

std::string id_list(const std::vector<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) {
    if (Text::is_number(id)) append_id(text, id);
  }
  return text;
}

}  // namespace frame
