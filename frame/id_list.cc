#include "frame/id_list.h"

#include "frame/config.h"

namespace frame {

std::string id_list(const std::vector<unsigned long long>& ids) {
  std::string text;
  for (const unsigned long long id : ids) text += (text.empty() ? "" : ",") + std::to_string(id);
  return text;
}

std::string id_list(const std::vector<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) {
    if (is_number(id)) text += (text.empty() ? "" : ",") + id;
  }
  return text;
}

}  // namespace frame
