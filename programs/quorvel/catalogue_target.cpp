#include "quorvel/catalogue_target.h"

#include "quorvel/commands.h"
#ifdef QUORVEL_HAS_CATALOGUE
#include "catalogue/catalogue.h"
#endif

namespace cli {

namespace {

class IndexFile : public ReferenceTarget {
  public:
    explicit IndexFile(std::unique_ptr<match::IndexStore> store) : store_(std::move(store)) {}
    std::vector<int64_t> AddBatch(
        const std::vector<match::IndexStore::NewReference>& refs) override {
        return store_->AddBatch(refs);
    }
    bool Remove(int64_t id) override { return store_->Remove(id); }
    std::vector<int64_t> RemoveByName(const std::string& name) override {
        return store_->RemoveByName(name);
    }

  private:
    std::unique_ptr<match::IndexStore> store_;
};

#ifdef QUORVEL_HAS_CATALOGUE
class CatalogueDatabase : public ReferenceTarget {
  public:
    CatalogueDatabase(const std::string& target, bool create) : catalogue_(target, create) {}
    std::vector<int64_t> AddBatch(
        const std::vector<match::IndexStore::NewReference>& refs) override {
        return catalogue_.AddBatch(refs);
    }
    bool Remove(int64_t id) override { return catalogue_.Remove(id); }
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
    return std::unique_ptr<ReferenceTarget>(new IndexFile(std::move(store)));
}

}  // namespace cli
