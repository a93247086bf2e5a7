// Data populator stand-in: a fixed table of the objects this service asks
// for. The log object is the one child of type 576 below object 2.
#include "platform/datapopulator.h"

#include <cstdlib>

namespace {

struct KnownObject {
    uint32_t parent;
    uint16_t type;
    uint32_t oid;
};

constexpr KnownObject kObjects[] = {
    {2, 576, 0x0240},
};

}  // namespace

extern "C" ObjIDList *PopDPDMDListChildOIDByType(uint32_t parentOID, uint16_t objType)
{
    uint32_t count = 0;
    for (const auto &object : kObjects)
        count += (object.parent == parentOID && object.type == objType) ? 1 : 0;
    auto *list = static_cast<ObjIDList *>(
        std::calloc(1, sizeof(ObjIDList) + sizeof(uint32_t) * (count > 0 ? count - 1 : 0)));
    if (list == nullptr)
        return nullptr;
    for (const auto &object : kObjects) {
        if (object.parent == parentOID && object.type == objType)
            list->objIDs[list->objCount++] = object.oid;
    }
    return list;
}

extern "C" void PopDPDMDFreeGeneric(void *block)
{
    std::free(block);
}
