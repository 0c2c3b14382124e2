// 1000 send calls to a known but offline device, against the same store work done on one
// connection that stays open. Every engine operation opens its own connection and runs
// one transaction; this shows what that costs per call. Opens no socket.
// Usage: bench_lan_send [calls, default 1000]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bench_timing.h"
#include "elmavor/core/event_queue.h"
#include "elmavor/core/uuid.h"
#include "elmavor/lan/canonical.h"
#include "elmavor/lan/engine.h"

namespace {

namespace fs = std::filesystem;
using elmavor::bench::Clock;
using elmavor::bench::seconds_since;
using nlohmann::json;

}  // namespace

int main(int argc, char** argv) {
    using namespace elmavor;
    const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (calls <= 0 || calls > 4000) {
        std::fprintf(stderr, "calls: 1 to 4000 (the outbox holds 4096 rows)\n");
        return 2;
    }
    char pattern[] = "/tmp/elmavor-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path folder = pattern;

    const auto events = std::make_shared<EventQueue>();
    auto engine = std::make_shared<lan::Engine>(folder / "engine", events, "bench", 0, 0);
    double clock = 1e9;
    engine->set_clock([&] { return clock; });
    const std::string peer(64, 'b');
    engine->announce(lan::canonical({{"active", true},
                                     {"app", "ElmavorLAN2"},
                                     {"id", peer},
                                     {"name", "Offline PC"},
                                     {"port", 24445}}),
                     "10.0.0.2");
    clock += 60;  // known, but silent for a minute
    engine->active = true;

    auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        engine->send(peer, "message number " + std::to_string(i), uuid4());
        while (events->take()) {
        }
    }
    const double ours = seconds_since(start);

    // The same statements on one connection kept open: one transaction per message, then
    // the read of the pass and the check for a row left.
    lan::Database db(folder / "baseline.db");
    lan::create_schema(db);
    start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        const std::string nonce = uuid4();
        const json m = {{"id", nonce}, {"body", "message number " + std::to_string(i)}};
        {
            lan::Transaction transaction(db);
            lan::Statement count = db.prepare("SELECT COUNT(*) FROM pending");
            count.step();
            db.run("INSERT OR IGNORE INTO history (nonce, message) VALUES (?, ?)", nonce,
                   lan::stored_json(m));
            db.run("INSERT OR IGNORE INTO pending (nonce, peer, payload) VALUES (?, ?, ?)", nonce,
                   peer, lan::stored_json(m));
            transaction.commit();
        }
        {
            lan::Transaction transaction(db);
            lan::Statement rows =
                db.prepare("SELECT nonce, peer, payload FROM pending ORDER BY rowid LIMIT 50");
            while (rows.step()) {
            }
            transaction.commit();
        }
        lan::Transaction transaction(db);
        lan::Statement left = db.prepare("SELECT 1 FROM pending WHERE nonce = ? LIMIT 1");
        left.bind(1, nonce);
        left.step();
        transaction.commit();
    }
    const double baseline = seconds_since(start);

    std::printf("%d sends to an offline device\n", calls);
    std::printf("send:                          %8.3f ms per call\n", ours * 1000 / calls);
    std::printf("same SQL, one open connection: %8.3f ms per call\n", baseline * 1000 / calls);
    std::printf("ratio (ours/baseline time):    %8.2f\n", ours / baseline);
    engine->close();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
