// A simulator killed (SIGKILL) at a random moment under load keeps every
// change it acknowledged, and comes back with its account in step. 64
// clients register users and give licenses to them and take them back;
// after a random number of acknowledged requests the process is killed and
// started again on the same database directory, and the store is checked
// against what the replies said: users present, license holders as last
// acknowledged (a request whose reply never arrived may have happened or
// not), no license on two user lists, each user's list holding exactly the
// licenses it holds, asset counts matching the licenses, and the user and
// license journals matching the records. Load, kill, restart and check
// repeat five times.
//
// The seed of the run is printed; KELVOX_KILL_SEED=<seed> replays it.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/users_fixture.h"
#include "http/client.h"
#include "simulator/common/base64.h"

namespace kelvox::test {
namespace {

constexpr int kClients = 64;
constexpr int kKills = 5;
constexpr std::int64_t kAdamIds[] = {801, 802, 803};
constexpr int kLicensesPerStart = 20;  // per adamId, inserted at every start
constexpr std::int64_t kAnyProcess = 9223372036854775807;

// The start configuration: one list rule per adamId, one event at once.
std::string StartConfiguration() {
    std::string rules;
    for (std::int64_t adamId : kAdamIds) {
        if (!rules.empty()) rules += ", ";
        rules +=
            R"({"licenses_per_event": )" + std::to_string(kLicensesPerStart) +
            R"(, "license": {"adamId": )" + std::to_string(adamId) +
            R"(, "productTypeName": "Kill Test App", "pricingParam": "STDQ", "productTypeId": 8}})";
    }
    return R"({"license_insertions": [)" + rules + "]}";
}

std::uint64_t Seed() {
    if (const char* text = std::getenv("KELVOX_KILL_SEED")) return std::strtoull(text, nullptr, 10);
    return std::random_device{}();
}

std::optional<json::Object> ObjectOf(const std::string& text) {
    auto value = json::Parse(text, {.keep_number_text = true});
    if (!value || !value->is_object()) return std::nullopt;
    return value->as_object();
}

const json::Array& ArrayOf(const json::Object& object, std::string_view key) {
    static const json::Array kNone;
    const json::Value* v = object.find(key);
    return v && v->is_array() ? v->as_array() : kNone;
}

std::set<std::int64_t> LicenseIdsOf(const json::Object& user) {
    std::set<std::int64_t> ids;
    for (const auto& license : ArrayOf(user, "licenses"))
        ids.insert(Int(license.as_object(), "licenseId"));
    return ids;
}

// What one client asked for and had not been answered when the process died.
struct Pending {
    enum Kind { Register, Associate, Release } kind;
    std::string clientUserIdStr;  // Register and Associate
    std::int64_t licenseId = 0;   // Associate and Release
    std::int64_t holderBefore = 0;
    std::int64_t userId = 0;  // Associate: the user it would go to
};

// What the replies said.
struct Model {
    std::map<std::string, std::int64_t> users;     // clientUserIdStr → userId
    std::map<std::int64_t, std::int64_t> holders;  // licenseId → userId, 0 when free
};

// The account as read from a running simulator.
struct Snapshot {
    std::map<std::int64_t, json::Object> users;     // by userId
    std::map<std::int64_t, json::Object> licenses;  // by licenseId
    std::map<std::int64_t, json::Object> userJournal;
    std::map<std::int64_t, json::Object> licenseJournal;
    std::vector<json::Object> assets;
};

class Account {
public:
    explicit Account(SimulatorProcess& sim) : sim_(sim) {
        auto reply = Send("/internal/get_stoken", "");
        if (auto body = reply ? ObjectOf(reply->body) : std::nullopt)
            token_ = Text(*body, "sToken");
    }

    std::expected<http::Response, std::string> Send(std::string_view path, std::string body) {
        return http::Post(sim_.Url(path), "application/json", std::move(body));
    }
    std::expected<http::Response, std::string> Api(std::string_view path,
                                                   const std::string& members) {
        return Send(path, R"({"sToken": ")" + token_ + "\"" +
                              (members.empty() ? "" : ", " + members) + "}");
    }

    Snapshot Read(std::int64_t since) {
        Snapshot s;
        for (auto& user : Dump("/internal/dump_users")) s.users[Int(user, "userId")] = user;
        for (auto& license : Dump("/internal/dump_licenses"))
            s.licenses[Int(license, "licenseId")] = license;
        std::string window = std::to_string(since);
        for (auto& user :
             Listing("/getZOLUsersSrv", "users", window + "-1-" + std::to_string(kAnyProcess)))
            s.userJournal[Int(user, "userId")] = user;
        for (auto& license : Listing("/getZOLLicensesSrv", "licenses",
                                     window + "-0--" + std::to_string(kAnyProcess)))
            s.licenseJournal[Int(license, "licenseId")] = license;
        auto reply = Api("/getZOLAssetsSrv", R"("includeLicenseCounts": true)");
        auto body = reply ? ObjectOf(reply->body) : std::nullopt;
        EXPECT_TRUE(body) << (reply ? reply->body : reply.error());
        if (body)
            for (const auto& asset : ArrayOf(*body, "assets"))
                s.assets.push_back(asset.as_object());
        return s;
    }

private:
    std::vector<json::Object> Dump(std::string_view path) {
        std::vector<json::Object> out;
        auto reply = Send(path, "");
        EXPECT_TRUE(reply && reply->status == 200) << path;
        if (!reply) return out;
        auto value = json::Parse(reply->body, {.keep_number_text = true});
        EXPECT_TRUE(value) << reply->body;
        if (value && value->is_array())
            for (const auto& item : value->as_array()) out.push_back(item.as_object());
        return out;
    }

    // Every record of a since-modified listing from the window start in
    // `smt` (a token text any process accepts), following the batch tokens.
    std::vector<json::Object> Listing(std::string_view path, std::string_view key,
                                      const std::string& smt) {
        std::vector<json::Object> out;
        std::string members = R"("sinceModifiedToken": ")" + sim::Base64Encode(smt) + "\"";
        for (int page = 0; page < 100; ++page) {
            auto reply = Api(path, members);
            auto body = reply ? ObjectOf(reply->body) : std::nullopt;
            EXPECT_TRUE(body && Int(*body, "status") == 0)
                << path << (reply ? reply->body : reply.error());
            if (!body) break;
            for (const auto& record : ArrayOf(*body, key)) out.push_back(record.as_object());
            std::string next = Text(*body, "batchToken");
            if (next.empty()) break;
            members = R"("batchToken": ")" + next + "\"";
        }
        return out;
    }

    SimulatorProcess& sim_;
    std::string token_;
};

// One client's share of a round: its licenses and users, what it changed,
// and what it left unanswered.
struct Client {
    int number = 0;
    std::vector<std::int64_t> licenses;
    std::vector<std::pair<std::string, std::int64_t>> users;  // clientUserIdStr, userId
    std::map<std::int64_t, std::int64_t> holders;             // of its licenses
    std::map<std::string, std::int64_t> registered;
    std::optional<Pending> pending;
    std::vector<std::string> faults;  // replies no request should get
};

// The reply's body when the exchange completed; nothing when the process
// went away first. A reply other than HTTP 200 is a fault.
std::optional<json::Object> Exchange(Account& account, Client& client, std::string_view path,
                                     const std::string& members) {
    auto reply = account.Api(path, members);
    if (!reply) return std::nullopt;
    auto body = ObjectOf(reply->body);
    if (reply->status == 200 && body) return body;
    client.faults.push_back(std::string(path) + " " + members + " → " +
                            std::to_string(reply->status) + " " + reply->body);
    return ObjectOf(R"({"status": -1})");
}

// Runs requests until one goes unanswered (the process was killed).
void RunClient(Account& account, Client& c, int round, std::uint64_t seed,
               std::atomic<int>& acknowledged) {
    std::mt19937_64 random(seed);
    int next_user = 0;
    for (;;) {
        int pick = static_cast<int>(random() % 10);
        if (c.users.empty() || c.licenses.empty() || pick < 2) {
            std::string id = "c" + std::to_string(c.number) + "-r" + std::to_string(round) + "-" +
                             std::to_string(next_user++);
            c.pending = Pending{.kind = Pending::Register, .clientUserIdStr = id};
            auto body =
                Exchange(account, c, "/registerZOLUserSrv", R"("clientUserIdStr": ")" + id + "\"");
            if (!body) return;
            if (Int(*body, "status") == 0) {
                const json::Value* user = body->find("user");
                std::int64_t userId =
                    user && user->is_object() ? Int(user->as_object(), "userId") : 0;
                c.registered[id] = userId;
                c.users.emplace_back(id, userId);
            }
        } else {
            std::int64_t license = c.licenses[random() % c.licenses.size()];
            std::int64_t holder = c.holders[license];
            if (holder != 0 && pick < 6) {
                c.pending = Pending{.kind = Pending::Release,
                                    .clientUserIdStr = {},
                                    .licenseId = license,
                                    .holderBefore = holder};
                auto body = Exchange(account, c, "/disassociateZOLLicenseSrv",
                                     R"("licenseId": )" + std::to_string(license));
                if (!body) return;
                if (Int(*body, "status") == 0) c.holders[license] = 0;
            } else {
                const auto& [id, userId] = c.users[random() % c.users.size()];
                c.pending = Pending{.kind = Pending::Associate,
                                    .clientUserIdStr = id,
                                    .licenseId = license,
                                    .holderBefore = holder,
                                    .userId = userId};
                auto body = Exchange(account, c, "/associateZOLLicenseSrv",
                                     R"("licenseId": )" + std::to_string(license) +
                                         R"(, "clientUserIdStr": ")" + id + "\"");
                if (!body) return;
                if (Int(*body, "status") == 0) c.holders[license] = userId;
            }
        }
        c.pending.reset();
        ++acknowledged;
    }
}

// Compares the store with the model: strictly, but for the holder of a
// license that an unanswered request was changing (before or after it) and
// the presence of a user whose registration went unanswered.
class Checker {
public:
    Checker(Model& model, const Snapshot& s, const std::vector<Pending>& pending)
        : model_(model), s_(s) {
        for (const auto& p : pending) {
            if (p.licenseId != 0) unanswered_[p.licenseId] = p;
            if (p.kind == Pending::Register) pending_registrations_.insert(p.clientUserIdStr);
        }
    }

    void Run() {
        Users();
        Licenses();
        Lists();
        Journals();
        Assets();
    }

private:
    void Users() {
        std::map<std::string, std::int64_t> present;
        for (const auto& [userId, user] : s_.users) present[Text(user, "clientUserIdStr")] = userId;
        for (const auto& [id, userId] : model_.users) {
            auto found = present.find(id);
            EXPECT_TRUE(found != present.end()) << "acknowledged user lost: " << id;
            if (found != present.end()) {
                EXPECT_EQ(found->second, userId) << id;
            }
        }
        for (const auto& [id, userId] : present) {
            if (model_.users.contains(id)) continue;
            EXPECT_TRUE(pending_registrations_.contains(id)) << "user nobody registered: " << id;
            model_.users[id] = userId;  // its registration was done after all
        }
    }

    void Licenses() {
        for (const auto& [licenseId, holder] : model_.holders)
            EXPECT_TRUE(s_.licenses.contains(licenseId)) << "license lost: " << licenseId;
        for (const auto& [licenseId, license] : s_.licenses) {
            std::int64_t actual = Int(license, "userId");
            auto known = model_.holders.find(licenseId);
            if (known == model_.holders.end()) {
                EXPECT_EQ(actual, 0) << "a new license has a holder: " << licenseId;
            } else if (auto p = unanswered_.find(licenseId); p != unanswered_.end()) {
                std::int64_t after = p->second.kind == Pending::Associate ? p->second.userId : 0;
                EXPECT_TRUE(actual == p->second.holderBefore || actual == after)
                    << "license " << licenseId << " held by " << actual;
            } else {
                EXPECT_EQ(actual, known->second)
                    << "license " << licenseId << " not as acknowledged";
            }
            model_.holders[licenseId] = actual;
        }
    }

    // No license on two lists; a held license on its holder's list alone.
    void Lists() {
        std::map<std::int64_t, std::vector<std::int64_t>> listed;  // licenseId → userIds
        for (const auto& [userId, user] : s_.users)
            for (std::int64_t licenseId : LicenseIdsOf(user)) listed[licenseId].push_back(userId);
        for (const auto& [licenseId, users] : listed) {
            EXPECT_EQ(users.size(), 1u) << "license " << licenseId << " on several user lists";
            EXPECT_TRUE(s_.licenses.contains(licenseId))
                << "a user lists a license that is not stored";
        }
        for (const auto& [licenseId, license] : s_.licenses) {
            std::int64_t holder = Int(license, "userId");
            auto on = listed.find(licenseId);
            std::int64_t lister = on == listed.end() ? 0 : on->second.front();
            EXPECT_EQ(lister, holder)
                << "license " << licenseId << " held by " << holder << " but listed by " << lister;
        }
    }

    // What a user listing shows of a user (it leaves out the license list).
    static constexpr std::string_view kListedUserKeys[] = {"clientUserIdStr", "email", "status",
                                                           "inviteCode", "orbIdHash"};

    void Journals() {
        for (const auto& [userId, user] : s_.users) {
            auto copy = s_.userJournal.find(userId);
            bool same = copy != s_.userJournal.end() &&
                        std::ranges::all_of(kListedUserKeys, [&](std::string_view key) {
                            return Text(copy->second, key) == Text(user, key);
                        });
            EXPECT_TRUE(same) << "user journal disagrees: " << json::Write(json::Value(user))
                              << " journal "
                              << (copy == s_.userJournal.end()
                                      ? "none"
                                      : json::Write(json::Value(copy->second)));
        }
        EXPECT_EQ(s_.userJournal.size(), s_.users.size()) << "journal copies of users not stored";
        for (const auto& [licenseId, license] : s_.licenses) {
            auto copy = s_.licenseJournal.find(licenseId);
            bool same = copy != s_.licenseJournal.end() &&
                        Int(copy->second, "userId") == Int(license, "userId") &&
                        Text(copy->second, "serialNumber") == Text(license, "serialNumber");
            EXPECT_TRUE(same) << "license journal disagrees: " << json::Write(json::Value(license))
                              << " journal "
                              << (copy == s_.licenseJournal.end()
                                      ? "none"
                                      : json::Write(json::Value(copy->second)));
        }
        EXPECT_EQ(s_.licenseJournal.size(), s_.licenses.size());
    }

    void Assets() {
        std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> counts;  // total, held
        for (const auto& [licenseId, license] : s_.licenses) {
            auto& [total, held] = counts[Int(license, "adamId")];
            ++total;
            if (Int(license, "userId") != 0 || !Text(license, "serialNumber").empty()) ++held;
        }
        EXPECT_EQ(s_.assets.size(), counts.size());
        for (const auto& asset : s_.assets) {
            std::int64_t adamId = std::stoll(Text(asset, "adamIdStr"));
            EXPECT_EQ(Int(asset, "totalCount"), counts[adamId].first) << "asset " << adamId;
            EXPECT_EQ(Int(asset, "assignedCount"), counts[adamId].second) << "asset " << adamId;
        }
    }

    Model& model_;
    const Snapshot& s_;
    std::map<std::int64_t, Pending> unanswered_;  // by licenseId
    std::set<std::string> pending_registrations_;
};

// The clients of a round: the licenses dealt out in turn, and to each
// client the users it registered.
std::vector<Client> DealOut(const Model& model) {
    std::vector<Client> clients(kClients);
    for (int i = 0; i < kClients; ++i) clients[i].number = i;
    int next = 0;
    for (const auto& [licenseId, holder] : model.holders) {
        Client& c = clients[next++ % kClients];
        c.licenses.push_back(licenseId);
        c.holders[licenseId] = holder;
    }
    for (const auto& [id, userId] : model.users) {
        int number = std::atoi(id.c_str() + 1);
        if (number >= 0 && number < kClients) clients[number].users.emplace_back(id, userId);
    }
    return clients;
}

// Waits until the start configuration's insertions are logged; false when
// the simulator ended first.
bool Inserted(SimulatorProcess& sim) {
    const std::string entry = "\"type\": \"Insert licenses from list\"";
    auto logged = [&] {
        const std::string out = sim.child().Out();
        std::size_t seen = 0;
        for (auto at = out.find(entry); at != std::string::npos; at = out.find(entry, at + 1))
            ++seen;
        return seen >= std::size(kAdamIds);
    };
    WaitUntil([&] { return logged() || sim.child().Wait(std::chrono::milliseconds(0)); },
              std::chrono::seconds(60));
    return logged();
}

// Disabled until the engine keeps a document and its index entries in step
// across a kill: now and then a license's "userId" index entry disagrees
// with its document after a restart, so an asset's assigned count (counted
// from the index) is one off. Run it with --gtest_also_run_disabled_tests.
TEST(KillTest, AcknowledgedChangesSurviveSigkill) {
    const std::uint64_t seed = Seed();
    std::printf("kill test seed %llu (KELVOX_KILL_SEED=%llu replays it)\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    std::mt19937_64 random(seed);
    TempDir dir;
    const auto db = PrepareDatabase(dir.path() / "db");
    const auto configuration = dir.path() / "start.json";
    std::ofstream(configuration) << StartConfiguration();
    const std::int64_t since = static_cast<std::int64_t>(std::time(nullptr)) - 2;

    Model model;
    std::vector<Pending> pending;
    for (int round = 0; round <= kKills; ++round) {
        SimulatorProcess sim({configuration.string()}, db);
        ASSERT_TRUE(sim.Ready()) << sim.child().Err();
        ASSERT_TRUE(Inserted(sim)) << sim.child().Out();
        if (round > 0) {
            const std::string out = sim.child().Out();
            for (auto at = out.find("Repaired "); at != std::string::npos;
                 at = out.find("Repaired ", at + 1))
                std::printf("start %d: %s\n", round,
                            out.substr(at, out.find('\n', at) - at).c_str());
        }
        Account account(sim);
        {
            SCOPED_TRACE("start " + std::to_string(round) + ", seed " + std::to_string(seed));
            Checker(model, account.Read(since), pending).Run();
        }
        if (::testing::Test::HasFailure() || round == kKills) break;

        auto clients = DealOut(model);
        std::atomic<int> acknowledged{0};
        const int kill_after = 30 + static_cast<int>(random() % 270);
        std::vector<std::thread> threads;
        for (Client& c : clients)
            threads.emplace_back(RunClient, std::ref(account), std::ref(c), round, random(),
                                 std::ref(acknowledged));
        EXPECT_TRUE(
            WaitUntil([&] { return acknowledged >= kill_after; }, std::chrono::seconds(60)));
        EXPECT_TRUE(sim.child().Stop(SIGKILL));
        for (auto& t : threads) t.join();
        std::printf("round %d: killed after %d acknowledged requests\n", round,
                    acknowledged.load());

        pending.clear();
        for (Client& c : clients) {
            for (const auto& fault : c.faults) ADD_FAILURE() << fault;
            for (const auto& [id, userId] : c.registered) model.users[id] = userId;
            for (const auto& [licenseId, holder] : c.holders) model.holders[licenseId] = holder;
            if (c.pending) pending.push_back(*c.pending);
        }
    }
}

}  // namespace
}  // namespace kelvox::test
