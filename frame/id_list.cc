#include "frame/id_list.h"

#include "frame/config.h"
#include "lib/text.h"

namespace frame {
namespace {

// Each id is appended in place: no temporary string per id.
void append_id(std::string& text, std::string_view id) {
  if (!text.empty()) text += ',';
  text += id;
}

}  // namespace

std::string id_list(const std::vector<unsigned long long>& ids) {
  std::string text;
  for (const unsigned long long id : ids) append_id(text, std::to_string(id));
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
