// Where quorvel add and remove put their changes: an index file, or a catalogue in
// PostgreSQL (a target that starts with postgresql:// or postgres://).
#ifndef QUORVEL_PROGRAMS_QUORVEL_CATALOGUE_TARGET_H
#define QUORVEL_PROGRAMS_QUORVEL_CATALOGUE_TARGET_H

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "match/index_store.h"

namespace cli {

class ReferenceTarget {
  public:
    virtual ~ReferenceTarget() = default;
    // Adds the references in one transaction; their ids in order.
    virtual std::vector<int64_t> AddBatch(
        const std::vector<match::IndexStore::NewReference>& refs) = 0;
    // Removes reference id and gives its name in name; false when there is none.
    virtual bool Remove(int64_t id, std::string& name) = 0;
    // Removes every reference of this name; their ids.
    virtual std::vector<int64_t> RemoveByName(const std::string& name) = 0;
};

// Opens target (an index file made when missing if create is set, or a catalogue whose
// tables are made when missing if create is set), or says on err why it cannot be opened
// and gives null. Throws WriteFailure as OpenIndex does.
std::unique_ptr<ReferenceTarget> OpenReferenceTarget(const std::string& target, bool create,
                                                     std::ostream& err);

// The store of an index file already open as a target; store must outlive it.
std::unique_ptr<ReferenceTarget> StoreTarget(match::IndexStore& store);

// Whether target names a catalogue rather than an index file.
bool IsCatalogue(const std::string& target);

// The target as messages show it: a catalogue without its password.
std::string ShownTarget(const std::string& target);

}  // namespace cli

#endif
