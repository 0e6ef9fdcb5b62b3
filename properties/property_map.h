// PropertyMap: the document properties recorded while parsing, keyed by
// strings in plain byte-wise order (std::string compares as unsigned bytes,
// so "PID(1)--" sorts before "PID--"). Storing under a present key replaces
// its value; nothing is removed while the document is open.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace hl7 {

class PropertyMap {
public:
    using Map = std::map<std::string, std::string, std::less<>>;

    void Set(std::string_view key, std::string_view value);

    bool Empty() const { return map_.empty(); }
    size_t Size() const { return map_.size(); }
    Map::const_iterator begin() const { return map_.begin(); }
    Map::const_iterator end() const { return map_.end(); }

private:
    Map map_;
};

}  // namespace hl7
