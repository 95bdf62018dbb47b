// The license operations against a real store: association to users and
// devices, release, bulk management by adamId, and the user's license list
// kept in step with the licenses whenever a license changes hands
// (retirement included).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "json/binding.h"
#include "json/json.h"
#include "simulator/api/associate_zol_license.h"
#include "simulator/api/disassociate_zol_license.h"
#include "simulator/api/manage_zol_licenses_by_adamid.h"
#include "simulator/api/register_zol_user.h"
#include "simulator/api/retire_zol_user.h"
#include "simulator/common/random.h"
#include "simulator/common/request_values.h"
#include "simulator/server/server.h"

namespace kelvox::sim {
namespace {

constexpr std::int64_t kApp = 7;   // adamId of the licenses most tests use
constexpr std::int64_t kBook = 8;  // a second product

// The lookups below don't fail: a key that is absent or of the wrong type reads as 0, an empty
// string or an empty container. A test that must tell a missing key from a zero value therefore
// asks body.contains instead.
struct Reply {
    int status = 0;
    std::string text;  // the response value, compact
    json::Object body;

    std::int64_t Int(std::string_view key) const { return IntOf(body, key); }
    std::string Text(std::string_view key) const { return TextOf(body, key); }
    // The result is a reference into body, or to a shared static empty object when there is
    // nothing to return, so it is valid for as long as the Reply itself lives.
    const json::Object& Object(std::string_view key) const {
        static const json::Object none;
        const json::Value* v = body.find(key);
        return v && v->is_object() ? v->as_object() : none;
    }
    const json::Array& Entries(std::string_view key) const {
        static const json::Array none;
        const json::Value* v = body.find(key);
        return v && v->is_array() ? v->as_array() : none;
    }
    // Goes through GetIntValue rather than a plain number check because the tests also read ids
    // written as strings, such as the "licenseIdStr" of a bulk entry.
    static std::int64_t IntOf(const json::Object& o, std::string_view key) {
        const json::Value* v = o.find(key);
        return v ? GetIntValue(*v).value_or(0) : 0;
    }
    static std::string TextOf(const json::Object& o, std::string_view key) {
        const json::Value* v = o.find(key);
        return v && v->is_string() ? v->as_string() : std::string();
    }
};

// An expected result entry of the bulk operation, compared as compact text.
std::string Entry(std::string_view members) {
    return "{" + std::string(members) + "}";
}

// One store serves the whole suite (opening one is slow); each test starts
// from an empty store.
class LicenseOperationsTest : public ::testing::Test {
protected:
    // The process id in the directory name keeps test processes running at the same time out of
    // each other's store, and the removal clears what an earlier process with the same id may have
    // left. If the store can't be opened, the assertion returns before server_ is set, and the
    // null check in SetUp then fails the tests without running their bodies.
    static void SetUpTestSuite() {
        dir_ = std::filesystem::temp_directory_path() /
               ("kelvox_license_ops_test_" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        auto store = OpenDatabase(dir_.string());
        ASSERT_TRUE(store.has_value()) << store.error();
        server_ = new Server;
        server_->db = std::move(*store);
        // The configuration has to be in place before the first SetUp, which reads the token out
        // of it.
        server_->configuration.store(NewConfiguration(std::chrono::system_clock::now()));
    }
    // The server holds the store, so it is deleted before the directory with the store's files.
    // After a failed suite setup server_ is null and the delete does nothing.
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        std::filesystem::remove_all(dir_);
    }
    // Wiping before each test is what lets the tests count free licenses and reuse client ids such
    // as "u1". The token is read again each time so that Call sends the one in the current
    // configuration.
    void SetUp() override {
        ASSERT_NE(server_, nullptr);
        db().Wipe();
        token_ = server_->GetConfiguration()->token->text;
    }
    Database& db() { return *server_->db; }

    Reply Call(ApiOperation operation, const std::string& fields) {
        http::Request request;
        request.method = "POST";
        request.host = "sim.test:8080";
        request.body =
            R"({"sToken": ")" + token_ + "\"" + (fields.empty() ? "" : ", ") + fields + "}";
        ApiResult result = operation(*server_, request);
        Reply reply{.status = result.status, .text = json::Write(*result.response), .body = {}};
        if (result.response->is_object()) reply.body = result.response->as_object();
        return reply;
    }
    Reply Associate(const std::string& fields) { return Call(handleAssociateZOLLicense, fields); }
    Reply Disassociate(const std::string& fields) {
        return Call(handleDisassociateZOLLicense, fields);
    }
    Reply Manage(const std::string& fields) {
        return Call(handleManageZOLLicensesByAdamId, R"("adamIdStr": "7", )" + fields);
    }

    User Register(const std::string& client_id) {
        auto reply = Call(handleRegisterZOLUser, R"("clientUserIdStr": ")" + client_id + "\"");
        EXPECT_EQ(reply.status, 200) << reply.text;
        return *StoredUser(Reply::IntOf(reply.Object("user"), "userId"));
    }
    void SetStatus(User user, std::string_view status) {
        user.Status = status;
        std::vector<User> users{std::move(user)};
        ASSERT_TRUE(db().Users().UpdateUser(users).has_value());
    }

    // Stores a free license; `change` sets what differs from a free,
    // revocable, device-assignable "STDQ" license of kApp.
    License Insert(const std::function<void(License&)>& change = {}) {
        License license;
        license.LicenseId = Random().RandomNumber();
        license.AdamId = kApp;
        license.ProductTypeId = 10;
        license.ProductTypeName = "Application";
        license.PricingParam = "STDQ";
        license.DeviceAssignable = true;
        if (change) change(license);
        std::vector<License> licenses{license};
        EXPECT_TRUE(db().Licenses().InsertLicenses(licenses).has_value());
        return licenses.front();
    }
    std::string Id(const License& license) { return std::to_string(license.LicenseId); }

    std::optional<License> StoredLicense(std::int64_t id) {
        auto found = db().Licenses().GetZOLLicenseWithId(id);
        EXPECT_TRUE(found.has_value());
        return found ? *found : std::nullopt;
    }
    std::optional<User> StoredUser(std::int64_t id) {
        auto found = db().Users().GetUserWithId(id);
        EXPECT_TRUE(found.has_value());
        return found ? *found : std::nullopt;
    }
    std::set<std::int64_t> ListedIds(std::int64_t user_id) {
        std::set<std::int64_t> ids;
        std::optional<User> user = StoredUser(user_id);
        for (const License& entry : user->Licenses) ids.insert(entry.LicenseId);
        return ids;
    }
    std::size_t FreeCount(std::int64_t adam_id = kApp, const std::string& pricing = "STDQ") {
        return db()
            .Licenses()
            .Find({.adam_id = adam_id,
                   .pricing_param = pricing,
                   .holding = LicenseFilter::Holding::kFree})
            ->size();
    }

    static inline std::filesystem::path dir_;
    static inline Server* server_ = nullptr;
    std::string token_;
};

// One request that must be refused, with the error number and the exact message expected for it.
struct ErrorCase {
    std::string fields;
    int number;
    std::string message;
};

// A refused operation still answers with HTTP status 200; the failure shows in the body as status
// -1 with a number and a message. The cases run one after another on the same store, so a case
// that wrongly succeeded could also upset those after it. The request fields are printed with each
// failure to tell the cases apart.
void ExpectErrors(const std::function<Reply(const std::string&)>& call,
                  const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) {
        Reply reply = call(c.fields);
        EXPECT_EQ(reply.status, 200) << c.fields;
        EXPECT_EQ(reply.Int("status"), -1) << c.fields;
        EXPECT_EQ(reply.Int("errorNumber"), c.number) << c.fields << " " << reply.text;
        EXPECT_EQ(reply.Text("errorMessage"), c.message) << c.fields;
    }
}

// ---- Association ----------------------------------------------------------------

TEST_F(LicenseOperationsTest, AssociationChecksArgumentsInOrder) {
    License license = Insert();
    const std::string id = Id(license);
    const std::string either = "\"licenseId\" or \"adamId\" is required argument.";
    const std::string holder =
        "\"userId\" or \"clientUserIdStr\" or \"serialNumber\"is required argument.";
    ExpectErrors(
        [&](const std::string& f) { return Associate(f); },
        {
            {R"("clientUserIdStr": "u1")", 9600, either},
            {R"("licenseId": null, "adamId": null, "serialNumber": "s")", 9600, either},
            {R"("adamId": "x")", 9600, holder},
            {R"("licenseId": 1, "userId": null, "clientUserIdStr": "")", 9600, holder},
            {R"("adamId": true, "licenseId": "x", "serialNumber": "s")", 9602, "Invalid argument"},
            {R"("licenseId": "1.5", "serialNumber": "s")", 9602, "Invalid argument"},
            {R"("licenseId": 1, "userId": "u")", 9602, "Invalid argument"},
            {R"("licenseId": 12345, "serialNumber": "s")", 9610, "License not found"},
            {R"("adamId": 7, "pricingParam": "PLUS", "serialNumber": "s")", 9610,
             "License not found"},
            {"\"licenseId\": " + id + R"(, "clientUserIdStr": "nobody")", 9609,
             "Registered user not found"},
            {"\"licenseId\": " + id + R"(, "userId": 0, "serialNumber": "s")", 9609,
             "Registered user not found"},
        });
    EXPECT_EQ(*StoredLicense(license.LicenseId), license);
}

// The request also pins which argument wins: licenseId is accepted as a string and overrides the
// adamId of 99, for which no license exists, and a userId of 0 gives way to the client id.
TEST_F(LicenseOperationsTest, AssociationToAUserListsTheLicenseAndAnswersBoth) {
    User user = Register("u1");
    License license = Insert();
    Reply reply = Associate("\"licenseId\": \"" + Id(license) +
                            R"(", "adamId": 99, "userId": 0, "clientUserIdStr": "u1")");
    ASSERT_EQ(reply.Int("status"), 0) << reply.text;
    EXPECT_LT(reply.text.find("\"license\":"), reply.text.find("\"user\":")) << reply.text;
    EXPECT_EQ(Reply::IntOf(reply.Object("license"), "userId"), user.UserId);
    // The answer leaves out the license's mod_id and the user's license list, although the stored
    // user does have the new list entry, as checked below.
    EXPECT_FALSE(reply.Object("license").contains("mod_id"));
    EXPECT_FALSE(reply.Object("user").contains("licenses"));
    EXPECT_FALSE(reply.body.contains("licenseAlreadyAssigned"));

    // The association copies the user's client id and OrbIdHash onto the license next to the user
    // id, so a release has to clear these as well.
    License stored = *StoredLicense(license.LicenseId);
    EXPECT_EQ(stored.UserId, user.UserId);
    EXPECT_EQ(stored.ClientUserIdStr, "u1");
    EXPECT_EQ(stored.OrbIdHash, user.OrbIdHash);
    auto listed = StoredUser(user.UserId)->Licenses;
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front().LicenseId, license.LicenseId);
    EXPECT_EQ(listed.front().UserId, 0) << "the entry is the license as it was before";
}

TEST_F(LicenseOperationsTest, AUserHoldsOneLicenseOfAProduct) {
    User user = Register("u1");
    License first = Insert();
    License second = Insert();
    ASSERT_EQ(
        Associate("\"licenseId\": " + Id(first) + R"(, "clientUserIdStr": "u1")").Int("status"), 0);

    for (const License& asked : {first, second}) {
        Reply again = Associate("\"licenseId\": " + Id(asked) + ", \"userId\": \"" +
                                std::to_string(user.UserId) + "\"");
        EXPECT_EQ(again.Int("errorNumber"), 9616) << again.text;
        EXPECT_EQ(Reply::IntOf(again.Object("licenseAlreadyAssigned"), "licenseId"),
                  first.LicenseId);
        EXPECT_FALSE(again.Object("licenseAlreadyAssigned").contains("mod_id"));
    }
    Register("u2");
    ExpectErrors([&](const std::string& f) { return Associate(f); },
                 {{"\"licenseId\": " + Id(first) + R"(, "clientUserIdStr": "u2")", 9626,
                   "License already assigned to a different user"}});
    EXPECT_EQ(ListedIds(user.UserId), std::set<std::int64_t>{first.LicenseId});
    EXPECT_EQ(StoredLicense(second.LicenseId)->UserId, 0);
}

TEST_F(LicenseOperationsTest, RetiredAndDeletedUsersGetNoLicense) {
    SetStatus(Register("gone"), kUserRetired);
    SetStatus(Register("deleted"), kUserDeleted);
    User associated = Register("managed");
    SetStatus(associated, kUserAssociated);
    Insert();
    ExpectErrors(
        [&](const std::string& f) { return Associate(f); },
        {{R"("adamId": 7, "clientUserIdStr": "gone")", 9618, "The user has already been retired."},
         {R"("adamId": 7, "clientUserIdStr": "deleted")", 9620,
          "The user has already been deleted."}});
    EXPECT_EQ(Associate(R"("adamId": "7", "clientUserIdStr": "managed")").Int("status"), 0);
}

// With one license on a device, one "PLUS" and one free "STDQ", there is a single right answer for
// each pricing, so the outcome does not depend on the order of the random ids.
TEST_F(LicenseOperationsTest, AdamIdPicksAFreeLicenseOfThePricing) {
    License held = Insert([](License& l) { l.SerialNumber = "dev0"; });
    License plus = Insert([](License& l) { l.PricingParam = "PLUS"; });
    License standard = Insert();
    // Lower case "stdq" finds the "STDQ" license here, whereas the bulk operation rejects the same
    // spelling as invalid.
    Reply reply = Associate(R"("adamId": 7, "pricingParam": "stdq", "serialNumber": "dev1")");
    ASSERT_EQ(reply.Int("status"), 0) << reply.text;
    EXPECT_EQ(Reply::IntOf(reply.Object("license"), "licenseId"), standard.LicenseId);
    EXPECT_FALSE(reply.body.contains("user"));
    EXPECT_EQ(StoredLicense(standard.LicenseId)->SerialNumber, "dev1");

    reply = Associate(R"("adamId": 7, "pricingParam": "PLUS", "serialNumber": "dev3")");
    EXPECT_EQ(Reply::IntOf(reply.Object("license"), "licenseId"), plus.LicenseId) << reply.text;
    // By now all three licenses are on devices, so the search for a free one comes back empty. The
    // last check makes sure that the held license was not reassigned to satisfy the request.
    EXPECT_EQ(Associate(R"("adamId": 7, "serialNumber": "dev2")").Int("errorNumber"), 9610);
    EXPECT_EQ(StoredLicense(held.LicenseId)->SerialNumber, "dev0");
}

TEST_F(LicenseOperationsTest, ADeviceHoldsOneLicenseOfAProduct) {
    User user = Register("u1");
    License on_device = Insert([](License& l) { l.SerialNumber = "dev1"; });
    License free = Insert([](License& l) { l.DeviceAssignable = false; });
    License with_user = Insert([&](License& l) {
        l.AdamId = kBook;
        l.UserId = user.UserId;
    });
    const std::string taken = "License already assigned";
    ExpectErrors(
        [&](const std::string& f) { return Associate(f); },
        {
            {"\"licenseId\": " + Id(on_device) + R"(, "serialNumber": "dev1")", 9616, taken},
            {"\"licenseId\": " + Id(on_device) + R"(, "serialNumber": "dev2")", 9616, taken},
            {"\"licenseId\": " + Id(free) + R"(, "serialNumber": "dev1")", 9616, taken},
            {"\"licenseId\": " + Id(with_user) + R"(, "serialNumber": "dev3")", 9616, taken},
        });
    EXPECT_FALSE(Associate("\"licenseId\": " + Id(on_device) + R"(, "serialNumber": "dev1")")
                     .body.contains("licenseAlreadyAssigned"));
    // Device-assignability plays no part in single association.
    EXPECT_EQ(Associate("\"licenseId\": " + Id(free) + R"(, "serialNumber": "dev2")").Int("status"),
              0);
    // A device's license named by its id can also go to a user.
    Reply both = Associate("\"licenseId\": " + Id(on_device) + R"(, "clientUserIdStr": "u1")");
    ASSERT_EQ(both.Int("status"), 0) << both.text;
    EXPECT_EQ(Reply::TextOf(both.Object("license"), "serialNumber"), "dev1");
}

// ---- Release ---------------------------------------------------------------------

TEST_F(LicenseOperationsTest, ReleaseChecksInOrder) {
    // Irrevocable as well as unassigned, so the 9619 expected for it shows that the association is
    // checked before revocability.
    License free = Insert([](License& l) { l.IsIrrevocable = true; });
    License kept = Insert([](License& l) {
        l.IsIrrevocable = true;
        l.SerialNumber = "dev1";
    });
    // Names a user that was never registered, which is possible because Insert writes the license
    // directly. It is revocable, so the request gets past that check and fails on the user lookup.
    License orphan = Insert([](License& l) { l.UserId = 424242; });
    ExpectErrors([&](const std::string& f) { return Disassociate(f); },
                 {
                     {R"("serialNumber": "dev1")", 9600, "Missing \"licenseId\" argument."},
                     {R"("licenseId": null)", 9600, "Missing \"licenseId\" argument."},
                     {R"("licenseId": "x1")", 9602, "Invalid argument"},
                     {R"("licenseId": 98765)", 9610, "License not found"},
                     {"\"licenseId\": " + Id(free), 9619, "License not associated"},
                     {"\"licenseId\": \"" + Id(kept) + "\"", 9607, "License is irrevocable"},
                     {"\"licenseId\": " + Id(orphan), 9609, "Registered user not found"},
                 });
    EXPECT_EQ(StoredLicense(kept.LicenseId)->SerialNumber, "dev1");
}

TEST_F(LicenseOperationsTest, ReleaseFreesTheLicenseOrPassesItToADevice) {
    User user = Register("u1");
    License first = Insert();
    License second = Insert([](License& l) { l.AdamId = kBook; });
    for (const License& l : {first, second})
        ASSERT_EQ(
            Associate("\"licenseId\": " + Id(l) + R"(, "clientUserIdStr": "u1")").Int("status"), 0);

    Reply freed = Disassociate("\"licenseId\": " + Id(first));
    ASSERT_EQ(freed.Int("status"), 0) << freed.text;
    EXPECT_EQ(Reply::IntOf(freed.Object("user"), "userId"), user.UserId);
    EXPECT_FALSE(freed.Object("user").contains("licenses"));
    EXPECT_FALSE(freed.Object("license").contains("userId"));
    EXPECT_EQ(ListedIds(user.UserId), std::set<std::int64_t>{second.LicenseId});

    Reply moved = Disassociate("\"licenseId\": " + Id(second) + R"(, "serialNumber": "dev9")");
    ASSERT_EQ(moved.Int("status"), 0) << moved.text;
    EXPECT_FALSE(moved.body.contains("user"));
    License stored = *StoredLicense(second.LicenseId);
    EXPECT_EQ(stored.SerialNumber, "dev9");
    EXPECT_EQ(stored.UserId, 0);
    EXPECT_EQ(stored.OrbIdHash, "");
    EXPECT_TRUE(ListedIds(user.UserId).empty());

    // A device's license is freed whatever serial number the request names.
    Reply device = Disassociate("\"licenseId\": " + Id(second) + R"(, "serialNumber": "other")");
    ASSERT_EQ(device.Int("status"), 0) << device.text;
    EXPECT_EQ(StoredLicense(second.LicenseId)->SerialNumber, "");
}

TEST_F(LicenseOperationsTest, RetirementTakesFreedLicensesOffTheUsersList) {
    User user = Register("u1");
    License revocable = Insert();
    License irrevocable = Insert([](License& l) {
        l.AdamId = kBook;
        l.IsIrrevocable = true;
    });
    for (const License& l : {revocable, irrevocable})
        ASSERT_EQ(
            Associate("\"licenseId\": " + Id(l) + R"(, "clientUserIdStr": "u1")").Int("status"), 0);
    ASSERT_EQ(Call(handleRetireZOLUser, R"("clientUserIdStr": "u1")").Int("status"), 0);
    EXPECT_EQ(ListedIds(user.UserId), std::set<std::int64_t>{irrevocable.LicenseId});
    EXPECT_EQ(StoredUser(user.UserId)->Status, kUserRetired);
    EXPECT_EQ(StoredLicense(revocable.LicenseId)->UserId, 0);
}

// ---- Bulk management ------------------------------------------------------------------

TEST_F(LicenseOperationsTest, BulkChecksTheRequestInOrder) {
    auto serials = [](int n) {
        std::string list;
        for (int i = 0; i < n; ++i) list += (i ? ", \"s" : "\"s") + std::to_string(i) + "\"";
        return "[" + list + "]";
    };
    auto call = [&](const std::string& f) { return Call(handleManageZOLLicensesByAdamId, f); };
    ExpectErrors(
        call,
        {
            {R"("associateSerialNumbers": ["a"])", 9600, "\"adamIdStr\" is required."},
            {R"("adamIdStr": "7", "pricingParam": "stdq")", 9600, "\"pricingParam\" is invalid."},
            {R"("adamIdStr": "7", "associateSerialNumbers": [], "associateClientUserIdStrs": ["u"])",
             9600, "Only one associate array is allowed at a time."},
            {R"("adamIdStr": "7", "associateSerialNumbers": )" + serials(11), 9600,
             "Associate array size over the limit of 1000."},
            {R"("adamIdStr": "7", "disassociateSerialNumbers": [], "disassociateLicenseIdStrs": [])",
             9600, "Only one disassociate array is allowed at a time."},
            {R"("adamIdStr": "7", "disassociateClientUserIdStrs": )" + serials(11), 9600,
             "Disassociate array size over the limit of 1000."},
            {R"("adamIdStr": "7", "associateSerialNumbers": null)", 9600,
             "Either an associate or a disassociate array is required."},
            {R"("adamIdStr": "7x", "associateSerialNumbers": ["a"])", 9602,
             "\"adamIdStr\" is invalid."},
        });
    // Ten elements are accepted.
    Reply ten = Manage(R"("associateSerialNumbers": )" + serials(10));
    EXPECT_EQ(
        ten.text,
        R"({"status":-1,"associations":[{"errorMessage":"No license to associate.","errorNumber":9602}]})");
}

TEST_F(LicenseOperationsTest, BulkAssociationToDevices) {
    License held = Insert([](License& l) { l.SerialNumber = "dev0"; });
    License unfit = Insert([](License& l) { l.DeviceAssignable = false; });
    Insert();
    Insert();
    Reply reply =
        Manage(R"("associateSerialNumbers": ["dev0", "d1", "d2"], "NotifyDisassociation": true)");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Int("status"), -3) << reply.text;
    EXPECT_EQ(reply.Text("adamIdStr"), "7");
    EXPECT_EQ(reply.Text("pricingParam"), "STDQ");
    EXPECT_EQ(reply.Int("productTypeId"), 10);
    EXPECT_FALSE(reply.body.contains("isIrrevocable"));
    const json::Array& entries = reply.Entries("associations");
    ASSERT_EQ(entries.size(), 3u) << reply.text;
    EXPECT_EQ(
        json::Write(entries[0]),
        Entry(
            R"("errorMessage":"License already assigned","errorNumber":9616,"serialNumber":"dev0")"));
    // The free licenses come in the store's order: the unfit one answers 9628
    // for its device and is skipped; the others go to the devices.
    std::size_t given = 0, refused = 0;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const json::Object& e = entries[i].as_object();
        if (e.contains("errorNumber")) {
            EXPECT_EQ(
                json::Write(entries[i]),
                Entry(
                    R"("errorMessage":"License not elegible for this assignment","errorNumber":9628,"serialNumber":")" +
                    Reply::TextOf(e, "serialNumber") + "\""));
            ++refused;
            continue;
        }
        License stored = *StoredLicense(Reply::IntOf(e, "licenseIdStr"));
        EXPECT_EQ(stored.SerialNumber, Reply::TextOf(e, "serialNumber"));
        EXPECT_NE(stored.LicenseId, unfit.LicenseId);
        ++given;
    }
    EXPECT_EQ(given + refused, 2u);
    EXPECT_EQ(StoredLicense(unfit.LicenseId)->SerialNumber, "");
    EXPECT_EQ(StoredLicense(held.LicenseId)->SerialNumber, "dev0");
}

TEST_F(LicenseOperationsTest, BulkAssociationStopsWhenLicensesRunOut) {
    Insert();
    Insert();
    Reply reply = Manage(R"("pricingParam": "STDQ", "associateSerialNumbers": ["d1", "d2", "d3"])");
    EXPECT_EQ(
        reply.text,
        R"({"status":-1,"associations":[{"errorMessage":"Not enough license available to associate.","errorNumber":9602}]})");
    EXPECT_EQ(FreeCount(), 2u);
}

TEST_F(LicenseOperationsTest, BulkAssociationGivesAHolderOneLicensePerRequest) {
    User user = Register("u1");
    Register("u2");
    for (int i = 0; i < 4; ++i) Insert();
    Reply reply = Manage(R"("associateClientUserIdStrs": ["u1", "u2", "u1"])");
    EXPECT_EQ(reply.Int("status"), -3) << reply.text;
    const json::Array& entries = reply.Entries("associations");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(
        json::Write(entries[2]),
        Entry(
            R"("errorMessage":"License already assigned","errorNumber":9616,"clientUserIdStr":"u1")"));
    const std::int64_t given = Reply::IntOf(entries[0].as_object(), "licenseIdStr");
    EXPECT_EQ(db().Licenses().Find({.adam_id = kApp, .user_id = (user).UserId})->size(), 1u);
    auto listed = StoredUser(user.UserId)->Licenses;
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front().LicenseId, given);
    EXPECT_EQ(listed.front().UserId, user.UserId) << "the bulk entry carries the user's keys";

    reply = Manage(R"("associateSerialNumbers": ["d1", "d1"])");
    EXPECT_EQ(reply.Int("status"), -3) << reply.text;
    EXPECT_EQ(db().Licenses().Find({.adam_id = kApp, .serial_number = "d1"})->size(), 1u);
    EXPECT_EQ(FreeCount(), 1u);
}

TEST_F(LicenseOperationsTest, BulkAssociationRefusesUsersItCannotServe) {
    SetStatus(Register("gone"), kUserRetired);
    SetStatus(Register("deleted"), kUserDeleted);
    User holder = Register("holder");
    Insert([&](License& l) { l.UserId = holder.UserId; });
    Insert();
    Reply reply = Manage(R"("associateClientUserIdStrs": ["nobody", "gone", "deleted", "holder"])");
    EXPECT_EQ(
        reply.text,
        R"({"status":-1,"associations":[)"
        R"({"errorMessage":"Registered user not found","errorNumber":9609,"clientUserIdStr":"nobody"},)"
        R"({"errorMessage":"The user has already been retired.","errorNumber":9618,"clientUserIdStr":"gone"},)"
        R"({"errorMessage":"The user has already been deleted.","errorNumber":9620,"clientUserIdStr":"deleted"},)"
        R"({"errorMessage":"License already assigned","errorNumber":9616,"clientUserIdStr":"holder"}]})");
    EXPECT_EQ(FreeCount(), 1u);
}

TEST_F(LicenseOperationsTest, BulkReleaseByLicenseId) {
    User user = Register("u1");
    License given = Insert();
    License irrevocable = Insert([](License& l) {
        l.IsIrrevocable = true;
        l.SerialNumber = "dev1";
    });
    License other = Insert([](License& l) { l.AdamId = kBook; });
    License free = Insert();
    ASSERT_EQ(
        Associate("\"licenseId\": " + Id(given) + R"(, "clientUserIdStr": "u1")").Int("status"), 0);
    Reply reply = Manage("\"disassociateLicenseIdStrs\": [\"" + Id(given) + "\", \"" + Id(given) +
                         "\", \"" + Id(irrevocable) + "\", \"" + Id(other) + "\", \"" + Id(free) +
                         "\", \"12345\", \"x\"]");
    EXPECT_EQ(reply.Int("status"), -3) << reply.text;
    const json::Array& entries = reply.Entries("disassociations");
    std::vector<std::string> expected = {
        "\"licenseIdStr\":\"" + Id(given) + "\"",
        R"("errorMessage":"License not associated","errorNumber":9619,"licenseIdStr":")" +
            Id(given) + "\"",
        R"("errorMessage":"License is irrevocable","errorNumber":9607,"licenseIdStr":")" +
            Id(irrevocable) + "\"",
        R"("errorMessage":"adamId 8 on the license )" + Id(other) +
            R"( does not match the input adamIdStr.","errorNumber":9602,"licenseIdStr":")" +
            Id(other) + "\"",
        R"("errorMessage":"License not associated","errorNumber":9619,"licenseIdStr":")" +
            Id(free) + "\"",
        R"("errorMessage":"License not found","errorNumber":9610,"licenseIdStr":"12345")",
        R"("errorMessage":"Invalid argument","errorNumber":9602,"licenseIdStr":"x")",
    };
    ASSERT_EQ(entries.size(), expected.size()) << reply.text;
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(json::Write(entries[i]), Entry(expected[i]));
    EXPECT_EQ(StoredLicense(given.LicenseId)->UserId, 0);
    EXPECT_TRUE(ListedIds(user.UserId).empty());
}

TEST_F(LicenseOperationsTest, BulkReleaseBySerialTakesTheLicenseOffItsUsersList) {
    User user = Register("u1");
    License license = Insert([](License& l) { l.SerialNumber = "dev1"; });
    ASSERT_EQ(
        Associate("\"licenseId\": " + Id(license) + R"(, "clientUserIdStr": "u1")").Int("status"),
        0);
    ASSERT_EQ(ListedIds(user.UserId).size(), 1u);
    Reply reply = Manage(R"("disassociateSerialNumbers": ["dev1", "dev2"])");
    EXPECT_EQ(
        reply.text,
        R"({"status":-3,"adamIdStr":"7","pricingParam":"STDQ","productTypeId":10,"productTypeName":"Application",)"
        R"("disassociations":[{"serialNumber":"dev1"},)"
        R"({"errorMessage":"No license to disassociate.","errorNumber":9602,"serialNumber":"dev2"}]})");
    License stored = *StoredLicense(license.LicenseId);
    EXPECT_EQ(stored.SerialNumber, "");
    EXPECT_EQ(stored.UserId, 0);
    EXPECT_TRUE(ListedIds(user.UserId).empty());
}

TEST_F(LicenseOperationsTest, BulkReleaseThenGrantInOneRequest) {
    Register("u1");
    User other = Register("u2");
    License license = Insert([](License& l) {
        l.SerialNumber = "dev1";
        l.IsIrrevocable = true;
    });
    // Irrevocable licenses stay; "isIrrevocable" follows the product's first license.
    Reply refused =
        Manage(R"("disassociateSerialNumbers": ["dev1"], "associateClientUserIdStrs": ["u1"])");
    EXPECT_EQ(refused.Int("status"), -1) << refused.text;
    EXPECT_FALSE(refused.body.contains("adamIdStr"));

    License movable = Insert([&](License& l) {
        l.AdamId = kBook;
        l.SerialNumber = "dev1";
    });
    Insert([&](License& l) {
        l.AdamId = kBook;
        l.UserId = other.UserId;
    });
    Reply moved = Call(
        handleManageZOLLicensesByAdamId,
        R"("adamIdStr": "8", "disassociateSerialNumbers": ["dev1"], "associateClientUserIdStrs": ["u1"], "disassociateClientUserIdStrs": null)");
    EXPECT_EQ(moved.Int("status"), 0) << moved.text;
    EXPECT_EQ(json::Write(moved.Entries("associations")[0]),
              Entry(R"("clientUserIdStr":"u1","licenseIdStr":")" + Id(movable) + "\""));
    EXPECT_EQ(StoredLicense(movable.LicenseId)->ClientUserIdStr, "u1");
    EXPECT_EQ(StoredLicense(license.LicenseId)->SerialNumber, "dev1");
}

TEST_F(LicenseOperationsTest, BulkAnswersWithoutProductKeysWhenNothingChanged) {
    Insert([](License& l) { l.IsIrrevocable = true; });
    EXPECT_EQ(Manage(R"("associateSerialNumbers": [])").text, R"({"status":-1})");
    EXPECT_EQ(
        Manage(R"("disassociateClientUserIdStrs": ["nobody"])").text,
        R"({"status":-1,"disassociations":[{"errorMessage":"Registered user not found","errorNumber":9609,"clientUserIdStr":"nobody"}]})");
    EXPECT_EQ(
        Manage(R"("pricingParam": "PLUS", "disassociateSerialNumbers": ["d"])").text,
        R"({"status":-1,"disassociations":[{"errorMessage":"No license to disassociate.","errorNumber":9602}]})");
    Reply given = Manage(R"("associateSerialNumbers": ["d"])");
    EXPECT_EQ(given.Int("status"), 0) << given.text;
    EXPECT_TRUE(given.body.contains("isIrrevocable"));
}

}  // namespace
}  // namespace kelvox::sim
