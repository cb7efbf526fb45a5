// Merging the device-name filters the modules announce into one filter.
#include "keycore/reg/Registry.h"

#include <cstring>

bool MergeDevNameFilter(const std::string& filter, const char* items, size_t capacity,
                        std::string& merged)
{
    merged = filter;
    if (!merged.empty())
        merged += ',';

    const std::string work = std::string(items ? items : "") + ',';
    size_t begin = 0;
    for (size_t end = work.find(','); end != std::string::npos;
         begin = end + 1, end = work.find(',', begin)) {
        const std::string item = work.substr(begin, end - begin);
        const size_t colon = item.find(':');
        if (colon == std::string::npos)
            continue;
        // An empty substring would let every device in: not an item.
        const std::string substring = item.substr(colon + 1);
        if (substring.empty())
            continue;
        // Plain search over the whole filter, labels included.
        if (merged.find(substring) != std::string::npos)
            continue;
        merged += item;
        merged += ',';
    }
    if (!merged.empty())
        merged.pop_back();
    return merged.size() < capacity;
}

bool AppendNDDevNameFilter(const char* items)
{
    std::string merged;
    if (!MergeDevNameFilter(g_szNDDevNameFilter, items, sizeof g_szNDDevNameFilter, merged))
        return false;
    std::memcpy(g_szNDDevNameFilter, merged.c_str(), merged.size() + 1);
    return true;
}
