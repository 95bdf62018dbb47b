#include "simulator/api/manage_zol_licenses_by_adamid.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "simulator/api/license_api.h"
#include "simulator/common/integers.h"
#include "simulator/common/messages.h"

namespace kelvox::sim {
namespace {

using Req = Manage_Licenses_Request;
using Resp = Manage_Licenses_Response;
using List = std::optional<std::vector<std::string>>;

// Counted per direction: ten releases and ten grants may share a request, while eleven of either
// refuse it.
constexpr std::size_t kListLimit = 10;

// The product a request manages.
struct Product {
    std::int64_t adamId = 0;
    std::string pricingParam;
};

// What one part (release or grant) did: its entries, whether an element
// failed, and whether no license changed hands.
struct PartResult {
    std::vector<license_response> entries;
    bool someFailed = false;
    // Starts true so that a part the request did not ask for counts as having changed nothing. It
    // is independent of someFailed: an empty list ends with no license changed and no element
    // failed.
    bool allFailed = true;
};

// The element an entry is about: only one of the three is set.
struct Element {
    std::string clientUserIdStr;
    std::string licenseIdStr;
    std::string serialNumber;

    // The factories initialise by position, so they depend on the member order above.
    static Element user(std::string clientId) { return {std::move(clientId), {}, {}}; }
    static Element license(std::string text) { return {{}, std::move(text), {}}; }
    static Element device(std::string serial) { return {{}, {}, std::move(serial)}; }
};

license_response entry(const Error& error, const Element& element = {}) {
    return license_response{.ErrorMessage = error.ErrorMessage,
                            .ErrorCode = error.ErrorCode,
                            .ClientUserIdStr = element.clientUserIdStr,
                            .LicenseIdStr = element.licenseIdStr,
                            .SerialNumber = element.serialNumber};
}

// A response key's message under the number this operation answers it with.
Error keyed(std::string_view key, int number) {
    Error error = KeyedError(key);
    error.ErrorCode = number;
    return error;
}

std::size_t sizeOf(const List& list) {
    return list ? list->size() : 0;
}

// Tests presence, not length: an empty array still makes its part run, which then changes no
// license.
bool hasDisassociateList(const Req& req) {
    return req.DisassociateClientUserIdStrs || req.DisassociateSerialNumbers ||
           req.DisassociateLicenseIdStrs;
}

bool hasAssociateList(const Req& req) {
    return req.AssociateClientUserIdStrs || req.AssociateSerialNumbers;
}

// The request checks, in their order; the product when all pass.
std::expected<Product, Error> checkRequest(const Req& req) {
    if (req.AdamIdStr.empty()) return std::unexpected(KeyedError(ADAMIDSTR_REQUIRED));
    Product product{0, req.PricingParam.empty() ? std::string(kPricingStandard) : req.PricingParam};
    if (product.pricingParam != kPricingStandard && product.pricingParam != kPricingPlus)
        return std::unexpected(KeyedError(PRICINGPARAM_INVALID));
    if (req.AssociateClientUserIdStrs && req.AssociateSerialNumbers)
        return std::unexpected(keyed(ONLY_ONE_ASSOCIATE_ARRAY, kMissingRequiredArgument));
    if (sizeOf(req.AssociateClientUserIdStrs) + sizeOf(req.AssociateSerialNumbers) > kListLimit)
        return std::unexpected(keyed(ASSOCIATE_ARRAY_LIMIT, kMissingRequiredArgument));
    int disassociateLists = bool(req.DisassociateClientUserIdStrs) +
                            bool(req.DisassociateSerialNumbers) +
                            bool(req.DisassociateLicenseIdStrs);
    if (disassociateLists > 1)
        return std::unexpected(keyed(ONLY_ONE_DISASSOCIATE_ARRAY, kMissingRequiredArgument));
    if (sizeOf(req.DisassociateClientUserIdStrs) + sizeOf(req.DisassociateSerialNumbers) +
            sizeOf(req.DisassociateLicenseIdStrs) >
        kListLimit)
        return std::unexpected(keyed(DISASSOCIATE_ARRAY_LIMIT, kMissingRequiredArgument));
    if (!hasAssociateList(req) && !hasDisassociateList(req))
        return std::unexpected(KeyedError(ASSOCIATION_ARRAY_REQUIRED));
    auto adamId = ParseInt64(req.AdamIdStr);
    if (!adamId) return std::unexpected(keyed(ADAMIDSTR_INVALID, kInvalidArgument));
    product.adamId = *adamId;
    return product;
}

// What the releases and the grants of a request share: the store, the
// product and the part's result, with its failed elements.
class Part {
protected:
    Part(Database& db, const Product& product) : db_(db), product_(product) {}

    void fail(const Element& element, const Error& error) {
        result_.entries.push_back(entry(error, element));
        result_.someFailed = true;
    }
    // A store failure while examining an element: reported, no entry.
    void storeFailed(const std::string& error) {
        dpanic(error);
        result_.someFailed = true;
    }

    Database& db_;
    const Product& product_;
    PartResult result_;
};

// ---- Taking licenses back ---------------------------------------------------

// The releases of one request, made in memory and written at the end: the
// licenses cleared, and each former user once with the ids to drop from
// its list.
class Releases : Part {
public:
    Releases(Database& db, const Product& product) : Part(db, product) {}

    void bySerialNumber(const std::string& serial);
    void byLicenseIdStr(const std::string& text);
    void byClientUserIdStr(const std::string& clientId);
    // Writes the licenses, then the users; the part's result.
    Result<PartResult> write();

private:
    bool release(License license, const Element& element);
    bool releasedBefore(std::int64_t licenseId) const;
    void noteHolder(User user, std::int64_t licenseId);

    std::vector<License> licenses_;
    std::vector<std::pair<User, std::vector<std::int64_t>>> holders_;
};

// Until write() runs, the store still shows the state before the request. With the same serial
// listed twice, the second lookup finds the license still held, and this check turns it into
// kLicenseNotAssociated.
bool Releases::releasedBefore(std::int64_t licenseId) const {
    return std::ranges::any_of(licenses_,
                               [&](const License& l) { return l.LicenseId == licenseId; });
}

// Merges by UserId: a user 7 losing licenses 21 and 22 ends up as one pair holding {21, 22}, so
// write() updates that user with one store call. The record read first is kept and later copies
// are dropped.
void Releases::noteHolder(User user, std::int64_t licenseId) {
    for (auto& [holder, ids] : holders_) {
        if (holder.UserId != user.UserId) continue;
        ids.push_back(licenseId);
        return;
    }
    holders_.emplace_back(std::move(user), std::vector<std::int64_t>{licenseId});
}

// Checks and clears one license; false (with an entry, or a reported store
// failure) when it cannot be taken back. A license already taken back by
// this request counts as not associated.
bool Releases::release(License license, const Element& element) {
    if ((license.UserId == 0 && license.SerialNumber.empty()) ||
        releasedBefore(license.LicenseId)) {
        fail(element, CatalogueError(kLicenseNotAssociated));
        return false;
    }
    if (license.IsIrrevocable) {
        fail(element, CatalogueError(kLicenseIsIrrevocable));
        return false;
    }
    if (license.UserId != 0) {
        auto user = db_.Users().GetUserWithId(license.UserId);
        if (!user) {
            storeFailed(user.error());
            return false;
        }
        if (!*user) {
            fail(element, CatalogueError(kRegisteredUserNotFound));
            return false;
        }
        noteHolder(std::move(**user), license.LicenseId);
    }
    takeFromUser(license);
    license.SerialNumber.clear();
    licenses_.push_back(std::move(license));
    return true;
}

void Releases::bySerialNumber(const std::string& serial) {
    const Element element = Element::device(serial);
    auto held = db_.Licenses().Find({.adam_id = product_.adamId, .serial_number = serial});
    if (!held) return storeFailed(held.error());
    if (held->empty()) return fail(element, KeyedError(NO_LICENSE_TO_DISASSOCIATE));
    for (License& license : *held)
        if (release(std::move(license), element)) result_.entries.push_back(entry({}, element));
}

void Releases::byLicenseIdStr(const std::string& text) {
    const Element element = Element::license(text);
    auto id = ParseInt64(text);
    if (!id) return fail(element, CatalogueError(kInvalidArgument));
    auto found = db_.Licenses().GetZOLLicenseWithId(*id);
    if (!found) return storeFailed(found.error());
    if (!*found) return fail(element, CatalogueError(kLicenseNotFound));
    License& license = **found;
    if (license.AdamId != product_.adamId)
        return fail(element, ErrorResponse(kInvalidArgument,
                                           fmt::format("adamId {} on the license {} does not match "
                                                       "the input adamIdStr.",
                                                       license.AdamId, license.LicenseId)));
    if (release(std::move(license), element)) result_.entries.push_back(entry({}, element));
}

void Releases::byClientUserIdStr(const std::string& clientId) {
    const Element element = Element::user(clientId);
    auto user = db_.Users().GetUserWithClientIdStr(clientId);
    if (!user) return storeFailed(user.error());
    if (!*user) return fail(element, CatalogueError(kRegisteredUserNotFound));
    auto held = db_.Licenses().Find({.adam_id = product_.adamId, .user_id = (**user).UserId});
    if (!held) return storeFailed(held.error());
    if (held->empty()) return fail(element, KeyedError(NO_LICENSE_TO_DISASSOCIATE));
    for (License& license : *held)
        if (release(std::move(license), element)) result_.entries.push_back(entry({}, element));
}

Result<PartResult> Releases::write() {
    if (!licenses_.empty())
        if (auto stored = db_.Licenses().UpdateZOLLicenses(licenses_); !stored)
            return std::unexpected(stored.error());
    for (auto& [user, ids] : holders_)
        if (auto stored = db_.Users().RemoveLicensesFromUser(user, ids); !stored)
            return std::unexpected(stored.error());
    result_.allFailed = licenses_.empty();
    return std::move(result_);
}

Result<PartResult> disassociateLicenses(Database& db, const Product& product, const Req& req) {
    auto any = db.Licenses().FirstFree(product.adamId, product.pricingParam, 0);
    if (!any) return std::unexpected(any.error());
    if (!any->first)
        return PartResult{{entry(KeyedError(NO_LICENSE_TO_DISASSOCIATE))}, false, true};

    Releases releases(db, product);
    if (req.DisassociateSerialNumbers)
        for (const auto& serial : *req.DisassociateSerialNumbers) releases.bySerialNumber(serial);
    if (req.DisassociateLicenseIdStrs)
        for (const auto& text : *req.DisassociateLicenseIdStrs) releases.byLicenseIdStr(text);
    if (req.DisassociateClientUserIdStrs)
        for (const auto& clientId : *req.DisassociateClientUserIdStrs)
            releases.byClientUserIdStr(clientId);
    return releases.write();
}

// ---- Giving licenses ------------------------------------------------------------

// The grants of one request, made in memory from the free licenses in the
// store's order and written at the end. A holder given the product earlier
// in the request is answered as one that already has it.
class Grants : Part {
public:
    Grants(Database& db, const Product& product, std::vector<License> free)
        : Part(db, product), free_(std::move(free)) {}

    // One element: true when done (given, or answered with an entry), false
    // when the free licenses ran out and the part stops.
    bool toDevice(const std::string& serial);
    bool toUser(const std::string& clientId);
    Result<PartResult> write();
    // The part's result after the free licenses ran out: nothing is written.
    PartResult exhausted() const {
        // Replaces the entries collected so far with a single one. With two free licenses and
        // three qualifying users, two are picked in memory, the third finds none, and both picks
        // are dropped. Earlier refusals survive only in someFailed.
        return PartResult{{entry(KeyedError(NOT_ENOUGH_LICENSES))}, result_.someFailed, true};
    }

private:
    // The checks before a license is taken from the free ones: false after
    // a failure entry or a reported store failure.
    bool deviceQualifies(const std::string& serial);
    std::optional<User> qualifiedUser(const std::string& clientId);

    std::vector<License> free_;
    std::size_t cursor_ = 0;
    std::set<std::string> serialsGiven_;
    std::set<std::int64_t> usersGiven_;
    std::vector<License> licenses_;
    std::vector<User> users_;
};

bool Grants::deviceQualifies(const std::string& serial) {
    auto held = db_.Licenses().Find({.adam_id = product_.adamId, .serial_number = serial});
    if (!held) {
        storeFailed(held.error());
        return false;
    }
    if (!held->empty() || serialsGiven_.contains(serial)) {
        fail(Element::device(serial), CatalogueError(kLicenseAlreadyAssigned));
        return false;
    }
    return true;
}

std::optional<User> Grants::qualifiedUser(const std::string& clientId) {
    const Element element = Element::user(clientId);
    auto found = db_.Users().GetUserWithClientIdStr(clientId);
    if (!found) {
        storeFailed(found.error());
        return std::nullopt;
    }
    std::optional<Error> refused;
    if (!*found)
        refused = CatalogueError(kRegisteredUserNotFound);
    else if ((*found)->Status == kUserRetired)
        refused = CatalogueError(kUserAlreadyRetired);
    else if ((*found)->Status == kUserDeleted)
        refused = CatalogueError(kUserAlreadyDeleted);
    if (refused) {
        fail(element, *refused);
        return std::nullopt;
    }
    auto held = db_.Licenses().Find({.adam_id = product_.adamId, .user_id = (**found).UserId});
    if (!held) {
        storeFailed(held.error());
        return std::nullopt;
    }
    if (!held->empty() || usersGiven_.contains((*found)->UserId)) {
        fail(element, CatalogueError(kLicenseAlreadyAssigned));
        return std::nullopt;
    }
    return std::move(*found);
}

bool Grants::toDevice(const std::string& serial) {
    if (!deviceQualifies(serial)) return true;
    if (cursor_ == free_.size()) return false;
    License license = free_[cursor_++];
    if (!license.DeviceAssignable) {
        fail(Element::device(serial),
             ErrorResponse(kLicenseNotEligible, "License not elegible for this assignment"));
        return true;
    }
    license.SerialNumber = serial;
    serialsGiven_.insert(serial);
    result_.entries.push_back(entry({}, Element{{}, std::to_string(license.LicenseId), serial}));
    licenses_.push_back(std::move(license));
    return true;
}

bool Grants::toUser(const std::string& clientId) {
    auto user = qualifiedUser(clientId);
    if (!user) return true;
    if (cursor_ == free_.size()) return false;
    License license = free_[cursor_++];
    // The license must carry the user's ids before it is copied into the user's list, so that the
    // stored license and the copy inside the user record agree.
    giveToUser(license, *user);
    user->Licenses.push_back(license);
    usersGiven_.insert(user->UserId);
    result_.entries.push_back(entry({}, Element{clientId, std::to_string(license.LicenseId), {}}));
    licenses_.push_back(std::move(license));
    // usersGiven_ refuses a repeat, so users_ never holds two versions of the same record for
    // write() to store.
    users_.push_back(std::move(*user));
    return true;
}

Result<PartResult> Grants::write() {
    if (!licenses_.empty())
        if (auto stored = db_.Licenses().UpdateZOLLicenses(licenses_); !stored)
            return std::unexpected(stored.error());
    if (!users_.empty())
        if (auto stored = db_.Users().UpdateUser(users_); !stored)
            return std::unexpected(stored.error());
    result_.allFailed = licenses_.empty();
    return std::move(result_);
}

Result<PartResult> associateLicenses(Database& db, const Product& product, const Req& req) {
    // Each element takes one free license at most.
    std::size_t wanted = req.AssociateSerialNumbers ? req.AssociateSerialNumbers->size()
                                                    : req.AssociateClientUserIdStrs->size();
    auto found = db.Licenses().FirstFree(product.adamId, product.pricingParam, wanted);
    if (!found) return std::unexpected(found.error());
    if (!found->first) return PartResult{{entry(KeyedError(NO_LICENSE_TO_ASSOCIATE))}, false, true};

    Grants grants(db, product, std::move(found->free));
    if (req.AssociateSerialNumbers) {
        for (const auto& serial : *req.AssociateSerialNumbers)
            if (!grants.toDevice(serial)) return grants.exhausted();
    } else {
        for (const auto& clientId : *req.AssociateClientUserIdStrs)
            if (!grants.toUser(clientId)) return grants.exhausted();
    }
    return grants.write();
}

// ---- The answer -------------------------------------------------------------------

// Fills the product keys from the product's first license in the store.
Outcome describeProduct(Database& db, const Req& req, const Product& product, Resp& resp) {
    auto found = db.Licenses().FirstFree(product.adamId, product.pricingParam, 0);
    if (!found) return Unavailable(found.error(), "Error fetching licenses");
    resp.AdamIdStr = req.AdamIdStr;
    resp.PricingParam = product.pricingParam;
    if (!found->first) return {};
    const License& first = *found->first;
    resp.ProductTypeId = first.ProductTypeId;
    resp.ProductTypeName = first.ProductTypeName;
    resp.IsIrrevocable = first.IsIrrevocable;
    return {};
}

}  // namespace

ApiResult handleManageZOLLicensesByAdamId(ServerContext& server, const http::Request& request) {
    return RunOperation<Req, Resp>(server, request, [&](const Req& req, Resp& resp) -> Outcome {
        auto product = checkRequest(req);
        if (!product) return Refuse(std::move(product.error()));

        Database& db = server.Store();
        auto lock = db.AccountLock();
        PartResult released, granted;
        if (hasDisassociateList(req)) {
            auto part = disassociateLicenses(db, *product, req);
            if (!part) return Unavailable(part.error(), "Error disassociating licenses");
            released = std::move(*part);
            resp.Disassociations = released.entries;
        }
        if (hasAssociateList(req)) {
            auto part = associateLicenses(db, *product, req);
            if (!part) return Unavailable(part.error(), "Error associating licenses");
            granted = std::move(*part);
            resp.Associations = granted.entries;
        }
        if (released.allFailed && granted.allFailed)
            return Refuse(ErrorResponseWithStatus(0, "", defaultStatus));
        if (auto described = describeProduct(db, req, *product, resp); !described) return described;
        if (released.someFailed || granted.someFailed) resp.Status = -3;
        return {};
    });
}

constinit const Endpoint kManageZOLLicensesByAdamId =
    MakeEndpoint<Manage_Licenses_Request, Manage_Licenses_Response>(
        "/manageZOLLicensesByAdamIdSrv", &handleManageZOLLicensesByAdamId,
        {ADAMIDSTR_REQUIRED,          ADAMIDSTR_INVALID,         PRICINGPARAM_INVALID,
         ASSOCIATION_ARRAY_REQUIRED,  ONLY_ONE_ASSOCIATE_ARRAY,  ASSOCIATE_ARRAY_LIMIT,
         ONLY_ONE_DISASSOCIATE_ARRAY, DISASSOCIATE_ARRAY_LIMIT,  INVALID_ARGUMENT,
         NO_LICENSE_TO_ASSOCIATE,     NOT_ENOUGH_LICENSES,       NO_LICENSE_TO_DISASSOCIATE,
         LICENSE_IS_IRREVOCABLE,      REGISTERED_USER_NOT_FOUND, LICENSE_NOT_FOUND,
         LICENSE_ALREADY_ASSIGNED,    USER_ALREADY_RETIRED,      LICENSE_NOT_ASSOCIATED,
         USER_ALREADY_DELETED,        FREQUENT_REASSOCIATION,    LICENSE_NOT_ELLIGIBLE},
        {"Gives and takes back licenses of one adamId in bulk.",
         "One associate list (users or devices) and one disassociate list (users, devices or "
         "license ids) at most; each element succeeds or fails on its own, its failure named in "
         "\"associations\" or \"disassociations\".",
         R"({"sToken": "@TOKEN", "adamIdStr": "1180462513", "pricingParam": "STDQ", )"
         R"("associateSerialNumbers": ["C02XK1ABJGH5"]})"});

}  // namespace kelvox::sim
