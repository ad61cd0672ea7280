/*
 * Gives add and remove one interface over two kinds of storage: an index file, or a PostgreSQL
 * catalogue when that support is compiled in. OpenReferenceTarget chooses by the start of the
 * target string and returns null, with the reason already printed, when opening fails. An index
 * file opened here belongs to the target it returns, while StoreTarget wraps a store that its
 * caller keeps. Both kinds pass additions and removals straight on; the index file target also
 * keeps a map of names, because its removal by id must report the name.
 */
#include "quorvel/catalogue_target.h"

#include <map>
#include <utility>

#include "quorvel/commands.h"
#ifdef QUORVEL_HAS_CATALOGUE
#include "catalogue/catalogue.h"
#endif

namespace cli {

namespace {

class IndexFile : public ReferenceTarget {
  public:
    // store: owned when given as owned, else borrowed.
    IndexFile(std::unique_ptr<match::IndexStore> owned, match::IndexStore& store)
        : owned_(std::move(owned)), store_(store) {}
    std::vector<int64_t> AddBatch(
        const std::vector<match::IndexStore::NewReference>& refs) override {
        return store_.AddBatch(refs);
    }
    bool Remove(int64_t id, std::string& name) override {
        // The names are read once, for every id the command removes.
        if (!listed_) {
            for (const auto& ref : store_.List()) names_[ref.id] = ref.name;
            listed_ = true;
        }
        const auto found = names_.find(id);
        // An id that is not in the map is refused without asking the store. The name is handed out
        // and dropped from the map only after the store has removed the reference, so name is left
        // alone when the result is false.
        if (found == names_.end() || !store_.Remove(id)) return false;
        name = found->second;
        names_.erase(found);
        return true;
    }
    std::vector<int64_t> RemoveByName(const std::string& name) override {
        return store_.RemoveByName(name);
    }

  private:
    std::unique_ptr<match::IndexStore> owned_;
    match::IndexStore& store_;
    std::map<int64_t, std::string> names_;
    bool listed_ = false;
};

#ifdef QUORVEL_HAS_CATALOGUE
class CatalogueDatabase : public ReferenceTarget {
  public:
    CatalogueDatabase(const std::string& target, bool create) : catalogue_(target, create) {}
    std::vector<int64_t> AddBatch(
        const std::vector<match::IndexStore::NewReference>& refs) override {
        return catalogue_.AddBatch(refs);
    }
    bool Remove(int64_t id, std::string& name) override { return catalogue_.Remove(id, &name); }
    std::vector<int64_t> RemoveByName(const std::string& name) override {
        return catalogue_.RemoveByName(name);
    }

  private:
    catalogue::Catalogue catalogue_;
};
#endif

bool StartsWith(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

}  // namespace

bool IsCatalogue(const std::string& target) {
    return StartsWith(target, "postgresql://") || StartsWith(target, "postgres://");
}

std::string ShownTarget(const std::string& target) {
#ifdef QUORVEL_HAS_CATALOGUE
    return target.find("://") == std::string::npos ? target : catalogue::WithoutPassword(target);
#else
    const size_t at = target.find('@');
    return target.find("://") == std::string::npos || at == std::string::npos
               ? target
               : target.substr(0, target.find("://") + 3) + "..." + target.substr(at);
#endif
}

std::unique_ptr<ReferenceTarget> OpenReferenceTarget(const std::string& target, bool create,
                                                     std::ostream& err) {
    if (IsCatalogue(target)) {
#ifdef QUORVEL_HAS_CATALOGUE
        try {
            return std::unique_ptr<ReferenceTarget>(new CatalogueDatabase(target, create));
        } catch (const match::IndexError& error) {
            err << "quorvel: " << error.what() << "\n";
            return nullptr;
        }
#else
        err << "quorvel: this quorvel was built without the catalogue (PostgreSQL)\n";
        return nullptr;
#endif
    }
    std::unique_ptr<match::IndexStore> store = OpenIndex<match::IndexStore>(target, create, err);
    if (!store) return nullptr;
    // The reference is taken before the pointer is moved, because the order in which arguments are
    // evaluated would not guarantee that *store is still valid. The store itself stays where it is
    // when its owner changes.
    match::IndexStore& opened = *store;
    return std::unique_ptr<ReferenceTarget>(new IndexFile(std::move(store), opened));
}

std::unique_ptr<ReferenceTarget> StoreTarget(match::IndexStore& store) {
    return std::unique_ptr<ReferenceTarget>(new IndexFile(nullptr, store));
}

}  // namespace cli
