#ifndef QZ_FRAME_QUEUE_ID_LIST_H_
#define QZ_FRAME_QUEUE_ID_LIST_H_

// Queue ids written into the IN list of a statement. Only numbers are spliced into
// SQL text this way; anything else is bound or quoted.

#include <string>
#include <vector>

namespace frame {

// The ids in decimal, joined by "," with no blanks ("3,17,42").
std::string id_list(const std::vector<unsigned long long>& ids);

// The same for ids kept as the text the database returned (duplicates kept). An
// entry that is not decimal digits is left out: it never reaches the statement.
std::string id_list(const std::vector<std::string>& ids);

}  // namespace frame

#endif  // QZ_FRAME_QUEUE_ID_LIST_H_
