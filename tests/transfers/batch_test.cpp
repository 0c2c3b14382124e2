/*
 * Checks how a batch turns many transfers into one progress figure and one result per item. The
 * first tests drive BatchProgress directly, with a clock moved by hand where throttling matters.
 * The others run send_items, save_offers and save_offer_as over `Wire`, whose send keeps a file's
 * bytes in a map under a new id and whose fetch writes them out again, so saving needs an earlier
 * send through the same `Wire`. A `Recorder` collects the (done, total) pairs, and the tests look
 * at the first, the last and the number of them.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>

#include "elmavor/core/errors.h"
#include "elmavor/core/paths.h"
#include "elmavor/core/sha256.h"
#include "elmavor/core/uuid.h"
#include "elmavor/transfers/batch.h"
#include "elmavor/transfers/constants.h"
#include "elmavor/transfers/progress.h"
#include "folder_fixture.h"
#include "temp_dir.h"

namespace elmavor::transfers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::names_in;
using testing::read_text;
using testing::write_text;

using Reports = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

using Recorder = testing::ProgressLog;

// A clock that stands still unless the test moves it.
struct StillClock {
    // The lambda reads `now` through `this`, so moving the field moves the batch's time, and this
    // object has to outlive the batch that uses the clock.
    BatchProgress::Clock clock() {
        return [this] { return now; };
    }
    std::chrono::steady_clock::time_point now{};
};

TEST(BatchProgress, OneFigureAcrossPartsAndItems) {
    Recorder seen;
    seen.steady = false;  // the total grows by hand here
    StillClock time;
    BatchProgress batch(seen.callback(), {100, 0, 300}, std::chrono::milliseconds(250),
                        time.clock());
    // The constructor reports at once, with the item sizes added up: 100 + 0 + 300.
    EXPECT_EQ(seen.reports, (Reports{{0, 400}}));

    batch.start_item(0);
    auto part = batch.part(100);
    part(50, 100);
    part(50, 100);  // nothing new: no report
    EXPECT_EQ(seen.reports.back(), std::make_pair(std::uint64_t{50}, std::uint64_t{400}));

    // A folder whose files are known only now: the item and the total grow.
    batch.start_item(1);
    // Only 50 of item 0's 100 bytes were reported, but starting the next item counts the earlier
    // one in full.
    EXPECT_EQ(batch.done(), 100u);
    // Item 1 was declared as 0 bytes, so growing it by 200 lifts the total from 400 to 600.
    batch.grow(200);
    EXPECT_EQ(batch.total(), 600u);
    // 1 of 1 means the whole part, so its 150 bytes are added to the 100 before it.
    batch.part(150)(1, 1);  // a part's own scale is its own
    EXPECT_EQ(batch.done(), 250u);
    // The item fails before its last 50 bytes: they count as done when the next starts.
    batch.start_item(2);
    EXPECT_EQ(batch.done(), 300u);
    auto last = batch.part(300);
    // Items 0 and 1 hold 100 + 200 bytes, so 299 more make 599; the later figure of 10 must leave
    // that alone.
    last(299, 300);
    last(10, 300);  // a figure going back within a part does not move the batch back
    EXPECT_EQ(batch.done(), 599u);
    batch.finish();
    EXPECT_EQ(seen.reports.back(), std::make_pair(std::uint64_t{600}, std::uint64_t{600}));

    // A part that does not fit its item makes the item and the total larger.
    Recorder other;
    other.steady = false;
    BatchProgress small(other.callback(), {10});
    small.start_item(0);
    small.part(10)(10, 10);
    // The first part already fills the item's 10 bytes. Half of the second adds 15, which makes 25
    // done, while the item grows to 10 + 30 = 40.
    small.part(30)(15, 30);
    EXPECT_EQ(small.done(), 25u);
    EXPECT_EQ(small.total(), 40u);
}

TEST(BatchProgress, ReportsAtMostOncePerPercentUnlessTimePasses) {
    Recorder seen;
    StillClock time;
    const std::uint64_t gib = 1ULL << 30;
    BatchProgress batch(seen.callback(), {gib}, std::chrono::milliseconds(250), time.clock());
    batch.start_item(0);
    auto part = batch.part(gib);
    // The clock stands still, so only percent steps can cause a report. One step is 65536 of 2^30
    // bytes, about 164 calls to a percent, and the constructor's report of 0 plus 100 percents
    // makes 101.
    for (std::uint64_t done = 0; done <= gib; done += 65536)
        part(done, gib);                   // 16385 calls
    EXPECT_EQ(seen.reports.size(), 101u);  // 0 and each whole percent
    EXPECT_EQ(seen.reports.back(), std::make_pair(gib, gib));

    // A slow transfer still reports as time passes, once per interval.
    Recorder slow;
    BatchProgress crawl(slow.callback(), {gib}, std::chrono::milliseconds(250), time.clock());
    crawl.start_item(0);
    auto step = crawl.part(gib);
    // 100 KiB of 1 GiB never reaches one percent, so time alone causes these reports. The steps
    // cover 10 seconds, and with 100 ms steps an interval of 250 ms is first passed at 300 ms,
    // which gives about 33 reports; the bounds leave room around that.
    for (int i = 1; i <= 100; ++i) {
        time.now += std::chrono::milliseconds(100);
        step(static_cast<std::uint64_t>(i) * 1024, gib);
    }
    EXPECT_GE(slow.reports.size(), 30u);
    EXPECT_LE(slow.reports.size(), 45u);

    // Nothing to move at all still ends full.
    Recorder empty;
    BatchProgress none(empty.callback(), {0, 0});
    none.start_item(0);
    none.part(0)(0, 1);
    none.finish();
    // A total of zero is reported as 1, so a reader can divide by it, and finish turns 0 of 1 into
    // 1 of 1.
    EXPECT_EQ(empty.reports, (Reports{{0, 1}, {1, 1}}));
}

// Offers kept in memory, sent and fetched through Operations, with progress in pieces.
struct Wire {
    // Both lambdas hold `this`, so the Wire must outlive the Operations it hands out. A send that
    // throws does so before it stores anything, so `files` and `names` hold successful sends only.
    Operations operations() {
        Operations ops;
        ops.send = [this](const fs::path& path, const std::string& name, const Progress& p) {
            if (fail_sends_of == path.filename().string()) throw InvalidValue("Send refused");
            if (!fs::is_regular_file(path)) throw InvalidValue("Cannot read " + utf8(path));
            const std::string id = uuid4();
            files[id] = read_text(path);
            names.push_back(name);
            for (std::size_t done = 0; done < files[id].size(); done += 1000)
                p(done, files[id].size());
            // An empty file skips the loop above and reports 0 of 1, which keeps the scale above
            // zero.
            p(files[id].size(), std::max<std::size_t>(files[id].size(), 1));
            return json{{"file_id", id},
                        {"sha", sha256_hex(files[id])},
                        {"size", files[id].size()},
                        {"filename", name.empty() ? path.filename().string() : name}};
        };
        ops.fetch = [this](const json& record, const fs::path& destination, const Progress& p) {
            const std::string& bytes = files.at(record.at("file_id").get<std::string>());
            // The failing fetch is picked by content, because the ids are random and the record
            // need not carry the original path.
            if (bytes == fail_fetches_of) throw ConnectionError("Peer went away");
            write_text(destination, bytes);
            p(bytes.size(), std::max<std::size_t>(bytes.size(), 1));
        };
        return ops;
    }

    // Keyed by random ids, so iteration does not follow the order of sending; tests find an entry
    // by its content.
    std::map<std::string, std::string> files;
    // The names as passed to send, in order; an empty one means that the file goes out under its
    // own name.
    std::vector<std::string> names;
    std::string fail_sends_of;
    std::string fail_fetches_of;
};

class Batches : public ::testing::Test {
protected:
    Wire wire;
    testing::TempDir outbox;
    testing::TempDir inbox;
};

TEST_F(Batches, SendsFilesAndFoldersItemByItemWithOneFigure) {
    const fs::path photos = outbox / "Photos";
    fs::create_directories(photos / "sub");
    write_text(photos / "a.jpg", std::string(5000, 'a'));
    write_text(photos / "sub" / "b.jpg", std::string(3000, 'b'));
    write_text(outbox / "notes.txt", std::string(2000, 'n'));
    write_text(outbox / "refused.txt", "r");
    wire.fail_sends_of = "refused.txt";

    Recorder seen;
    // Two of the four items fail, one in the middle and one at the end; results keep the order of
    // the input, and a failure does not stop the items after it.
    const auto results = send_items(
        wire.operations(), {photos, outbox / "refused.txt", outbox / "notes.txt", outbox / "gone"},
        seen.callback());
    ASSERT_EQ(results.size(), 4u);
    EXPECT_TRUE(results[0].ok);
    EXPECT_EQ(results[1].message, "Send refused");
    EXPECT_EQ(results[1].path, utf8(outbox / "refused.txt"));
    EXPECT_TRUE(results[2].ok) << results[2].message;
    EXPECT_EQ(results[3].message, "Cannot read " + utf8(outbox / "gone"));
    // Two parts and the index, then the file under its own name.
    ASSERT_EQ(wire.names.size(), 4u);
    EXPECT_TRUE(wire.names[0].starts_with(PART_PREFIX));
    EXPECT_EQ(wire.names[2], "Photos" + std::string(FOLDER_SUFFIX));
    EXPECT_EQ(wire.names[3], "");
    // One bar from 0 to full: the total grew once, when the folder's files were known.
    EXPECT_EQ(seen.reports.front().first, 0u);
    // The bar ends full although two items failed, since what a failed item did not move counts as
    // done.
    EXPECT_EQ(seen.reports.back().first, seen.reports.back().second);
    // Whole percents give about 101 reports; the rest is room for the growing total and for
    // reports caused by time.
    EXPECT_LE(seen.reports.size(), 110u);
}

TEST_F(Batches, AThousandSmallFilesFillOneBarBothWays) {
    const fs::path folder = outbox / "Many";
    fs::create_directories(folder);
    for (int i = 0; i < 1000; ++i)
        write_text(folder / ("f" + std::to_string(i) + ".txt"), std::string(4096, 'x'));
    // Each way: the figure never falls back (the recorder checks), passes through most
    // percents on its way, and ends full, however many parts there are.
    const auto smooth = [](const Recorder& seen) {
        // Each of the 1000 equal files is about 0.1 percent of the total, so nearly every whole
        // percent can be reached.
        std::set<int> percents;
        for (const auto& [done, total] : seen.reports)
            percents.insert(static_cast<int>(done * 100 / total));
        EXPECT_GE(percents.size(), 90u);
        EXPECT_EQ(seen.reports.back().first, seen.reports.back().second);
    };
    Recorder sending;
    ASSERT_TRUE(send_items(wire.operations(), {folder}, sending.callback()).at(0).ok);
    smooth(sending);

    json offer;
    for (const auto& [id, bytes] : wire.files) {
        // The folder's index is known by its opening bytes; the parts consist of "x" alone and
        // cannot match.
        if (bytes.starts_with("{\"elmavor_folder\"")) {
            offer = {{"file_id", id},
                     {"filename", "Many" + std::string(FOLDER_SUFFIX)},
                     {"size", bytes.size()}};
        }
    }
    Recorder saving;
    ASSERT_TRUE(save_offers(wire.operations(), {offer}, inbox.path(), saving.callback()).at(0).ok);
    smooth(saving);
    EXPECT_EQ(names_in(inbox / "Many").size(), 1000u);
}

TEST_F(Batches, SavesOffersToFreeNamesAndGoesOnAfterAFailure) {
    const fs::path docs = outbox / "Docs";
    fs::create_directories(docs / "empty");
    write_text(docs / utf8_path("Grüße.txt"), "hallo");
    write_text(docs / "zero", "");
    fs::create_directories(outbox / "x");
    fs::create_directories(outbox / "y");
    write_text(outbox / "x" / "report.pdf", "first report");
    write_text(outbox / "y" / "report.pdf", "second report");
    write_text(outbox / "lost.bin", "never fetched");
    // Two separate batches, so that the folder and the files each get a result list. The two
    // report.pdf files come from different folders and clash only when they are saved side by
    // side.
    for (const auto& results : {send_items(wire.operations(), {docs}, {}),
                                send_items(wire.operations(),
                                           {outbox / "x" / "report.pdf", outbox / "lost.bin",
                                            outbox / "y" / "report.pdf"},
                                           {})}) {
        for (const auto& result : results)
            ASSERT_TRUE(result.ok) << result.message;
    }
    // The offers as the receiver has them, in the order sent: the folder's index and the
    // three files (the parts stay hidden).
    std::vector<json> shown;
    // Each content was sent once, so looking it up adds exactly one offer, and the order of these
    // calls sets the order of the results.
    const auto named = [&](const std::string& content, const std::string& filename) {
        for (const auto& [id, bytes] : wire.files) {
            if (bytes == content) {
                shown.push_back({{"file_id", id},
                                 {"filename", filename},
                                 {"size", bytes.size()},
                                 {"sender", "peer"}});
            }
        }
    };
    for (const auto& [id, bytes] : wire.files) {
        if (bytes.starts_with("{\"elmavor_folder\"")) {
            shown.push_back({{"file_id", id},
                             {"filename", "Docs" + std::string(FOLDER_SUFFIX)},
                             {"size", bytes.size()},
                             {"sender", "peer"}});
        }
    }
    named("first report", "report.pdf");
    named("never fetched", "lost.bin");
    named("second report", "report.pdf");
    ASSERT_EQ(shown.size(), 4u);
    wire.fail_fetches_of = "never fetched";

    Recorder seen;
    const auto results = save_offers(wire.operations(), shown, inbox.path(), seen.callback());
    ASSERT_EQ(results.size(), 4u);
    EXPECT_TRUE(results[0].ok) << results[0].message;
    EXPECT_EQ(results[0].saved, inbox / "Docs");
    EXPECT_EQ(read_text(inbox / "Docs" / utf8_path("Grüße.txt")), "hallo");
    // No file carries an empty folder, so it can only arrive through the index.
    EXPECT_TRUE(fs::is_directory(inbox / "Docs" / "empty"));
    EXPECT_EQ(fs::file_size(inbox / "Docs" / "zero"), 0u);
    EXPECT_EQ(read_text(inbox / "report.pdf"), "first report");
    EXPECT_EQ(results[1].saved, inbox / "report.pdf");
    EXPECT_FALSE(results[2].ok);
    EXPECT_EQ(results[2].message, "Peer went away");
    EXPECT_FALSE(fs::exists(inbox / "lost.bin"));
    // The earlier report.pdf stays as it was; the number goes before the suffix.
    EXPECT_EQ(read_text(inbox / "report (1).pdf"), "second report");
    EXPECT_EQ(seen.reports.back().first, seen.reports.back().second);

    // One file to a chosen path, with the same figure.
    Recorder single;
    // shown[1] is the first report, whose 12 bytes give the final figure of 12 of 12.
    save_offer_as(wire.operations(), shown[1], inbox / "chosen.pdf", single.callback());
    EXPECT_EQ(read_text(inbox / "chosen.pdf"), "first report");
    EXPECT_EQ(single.reports.back(), std::make_pair(std::uint64_t{12}, std::uint64_t{12}));
}

TEST_F(Batches, SizesTheOtherPartyMadeUpOnlyBendTheFigure) {
    write_text(outbox / "real.txt", "real");
    ASSERT_TRUE(send_items(wire.operations(), {outbox / "real.txt"}, {}).at(0).ok);
    // Only one file was sent, so the first entry is that file, and all six offers below point at
    // it.
    const std::string id = wire.files.begin()->first;
    std::vector<json> offers;
    int n = 0;
    // None of these matches the real 4 bytes: a negative number, a boolean, a value beyond any
    // integer type, a string, the largest 64-bit number, which wraps when more is added, and null.
    // Each offer must still be saved and the bar must still end full.
    for (const json& size : {json(-1), json(true), json(1e300), json("big"),
                             json(std::numeric_limits<std::uint64_t>::max()), json(nullptr)}) {
        offers.push_back(
            {{"file_id", id}, {"filename", "f" + std::to_string(++n)}, {"size", size}});
    }
    Recorder seen;
    for (const auto& result : save_offers(wire.operations(), offers, inbox.path(), seen.callback()))
        EXPECT_TRUE(result.ok) << result.message;
    EXPECT_EQ(read_text(inbox / "f6"), "real");
    EXPECT_EQ(seen.reports.back().first, seen.reports.back().second);
}

}  // namespace
}  // namespace elmavor::transfers
