/*
 * Sums named numbers in one process-wide list and writes them out as text lines; append() leaves
 * the list as it is, so a second call writes the same figures again.
 */
#include "figures.h"

#include "files.h"

#include <utility>
#include <vector>

namespace figures {
namespace {

std::vector<std::pair<std::string, long long>> &added()
{
    // Built on first use, so add() also works while other static objects are being constructed.
    static std::vector<std::pair<std::string, long long>> list;
    return list;
}

} // namespace

void add(const std::string &name, long long value)
{
    for (auto &figure : added())
        if (figure.first == name) {
            figure.second += value;
            return;
        }
    added().emplace_back(name, value);
}

bool append(const std::string &path, std::string *why)
{
    if (path.empty() || added().empty())
        return true;
    std::string lines;
    for (const auto &[name, value] : added())
        lines += name + ": " + std::to_string(value) + "\n";
    return files::append(path, lines, why);
}

} // namespace figures
