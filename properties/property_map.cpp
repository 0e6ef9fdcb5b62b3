#include "properties/property_map.h"

namespace hl7 {

void PropertyMap::Set(std::string_view key, std::string_view value) {
    auto it = map_.find(key);
    if (it != map_.end()) {
        it->second.assign(value.data(), value.size());
    } else {
        map_.emplace(std::string(key), std::string(value));
    }
}

}  // namespace hl7
