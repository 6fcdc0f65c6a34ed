/*
 * Searches the rig's write journal by exact string comparison, so a path must be spelled just as
 * the journal records it.
 */
#include "common/journal_queries.h"

namespace cohprobe_test {

std::string last_write(const std::vector<rig::JournalEntry> &journal, const std::string &path, size_t *at)
{
    for (size_t i = journal.size(); i-- > 0;) {
        if (journal[i].path == path) {
            if (at != nullptr) {
                *at = i;
            }
            return journal[i].bytes;
        }
    }
    // The caller's at is left untouched here, which tells a missing write from a recorded empty
    // one.
    return "";
}

std::vector<std::string> writes_to(const std::vector<rig::JournalEntry> &journal, const std::string &path)
{
    std::vector<std::string> values;
    for (const auto &entry : journal) {
        if (entry.path == path) {
            values.push_back(entry.bytes);
        }
    }
    return values;
}

} // namespace cohprobe_test
