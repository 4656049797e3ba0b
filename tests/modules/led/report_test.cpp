// The LED capability report over simulated cards: statuses, debug data, the
// answering scan, log events and the once-per-board error reports.
#include "modules/led/report.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "fixtures/i2c_sim/vendor_chips.h"
#include "fixtures/log_capture.h"
#include "framework/error_report.h"
#include "json/write.h"
#include "modules/led/led_fixture.h"

namespace corvane::led {
namespace {

using corvane::test::i2c_sim::EneChip;
using corvane::test::i2c_sim::RegisterChip;

// Empties the queue rather than peeking at it: batches are taken until none is left, and reports
// of other categories than HardwareRgb are dropped on the way. The once-per-board tests rely on
// this, since a drain after the second run then shows only what that run filed.
std::vector<ErrorReport> drain_reports() {
    std::vector<ErrorReport> out;
    while (auto batch = error_report_queue().take_for_sending())
        for (auto& r : batch->reports)
            if (r.category == ErrorCategory::HardwareRgb) out.push_back(std::move(r));
    return out;
}

// Compact JSON text lets one comparison pin the order of the keys and the absence of optional ones
// along with the values.
std::string row(const LedCardReport& card) { return json::to_compact(led_card_json(card)); }

class LedReportTest : public testing::Test {
protected:
    // The queue is reached through a free function and not through the rig, so reports left by an
    // earlier test must go before this one counts its own.
    LedReportTest() { drain_reports(); }
    test::LedRig rig;
};

TEST_F(LedReportTest, CatalogueEneCardIsControllableWithoutDebug) {
    auto& board = rig.adapter(rig.card("0000:01:00.0", "0x1043", "0x889C"), 3);
    board.attach(0x67, std::make_shared<EneChip>("", 1, 1));
    const auto report = run_led_report_blocking(*rig.state);
    ASSERT_EQ(report.cards.size(), 1u);
    const std::string r = row(report.cards[0]);
    // Only the two ends of the row are pinned, which leaves the effects listed after "off" free to
    // change without touching this test.
    EXPECT_TRUE(r.starts_with(
        R"({"pciBdf":"0000:01:00.0","code":"controllable","detail":"controllable RGB controller detected","i2cBus":3,"vendor":"asus-ene","chip":"ENE-6K5xx","restoreCapability":"exact","effects":[{"id":"off","label":"Off","colorsMin":0,"colorsMax":0,"speed":false,"brightness":false,"direction":false},)"))
        << r;
    EXPECT_TRUE(r.ends_with(R"("matchedBy":"exact_board","identifiedBy":"signature","validatedHw":false})")) << r;
    EXPECT_TRUE(drain_reports().empty());
}

TEST_F(LedReportTest, RunHoldsTheSessionLockWhileItProbes) {
    // A session's register selection and block write must not be split by a
    // probe on the same chip, so the run keeps sessions out while it opens.
    auto& board = rig.adapter(rig.card("0000:01:00.0", "0x1043", "0x889C"), 3);
    board.attach(0x67, std::make_shared<EneChip>("", 1, 1));
    // Stays empty if the hook never runs, so the later comparison with an optional holding false
    // fails both when the lock was free and when nothing was opened.
    std::optional<bool> session_free;
    rig.before_open = [&](std::uint32_t) {
        // The attempt is made from a thread of its own, so it stands for a separate caller
        // whichever thread the probe runs on. The join makes the result available before the open
        // goes on.
        std::thread([&] { session_free = rig.state->try_lock_session().has_value(); }).join();
    };
    const auto report = run_led_report_blocking(*rig.state);
    ASSERT_EQ(report.cards.size(), 1u);
    EXPECT_EQ(session_free, std::optional<bool>(false));
    // The lock must be free again once the run has returned, or no session could follow a report.
    EXPECT_TRUE(rig.state->try_lock_session().has_value());
}

TEST_F(LedReportTest, AnswerOnlyAtAFallbackAddressFilesNothing) {
    auto& board = rig.adapter(rig.card("0000:02:00.0", "0x1043", "0x1234"), 4);
    board.attach(0x51, std::make_shared<RegisterChip>());
    const auto report = run_led_report_blocking(*rig.state);
    ASSERT_EQ(report.cards.size(), 1u);
    // The device at 0x51 is listed with expectedHere false because the candidates for this card
    // are 0x67, 0x29 and 0x2a. The status stays controller_no_ack although something answered, and
    // no error report is filed; an unidentified answer at a candidate address does file one, as a
    // later test shows.
    EXPECT_EQ(
        row(report.cards[0]),
        R"({"pciBdf":"0000:02:00.0","code":"controller_no_ack","detail":"no RGB controller answered on any i2c adapter of this card",)"
        R"("debug":{"pciVendor":"0x10de","pciDevice":"0x2684","subsystemVendor":"0x1043","subsystemDevice":"0x1234","i2cBuses":[4],)"
        R"("answeringAddresses":[{"i2cBus":4,"address":"0x51","expectedHere":false}],)"
        R"("catalogCandidates":["EneGpu@0x67","AuraGpuDirect@0x29","AuraGpuDirect@0x2a"]}})");
    EXPECT_TRUE(drain_reports().empty());
}

TEST_F(LedReportTest, ScanSendsOneReadOfRegisterZeroToReadIdentifiedAddressesOnly) {
    // A Gigabyte vendor row without its exact board: nothing is catalogued,
    // and the handshake addresses must stay untouched.
    auto& board = rig.adapter(rig.card("0000:03:00.0", "0x1458", "0x1111"), 5);
    const auto report = run_led_report_blocking(*rig.state);
    ASSERT_EQ(report.cards.size(), 1u);
    EXPECT_EQ(report.cards[0].status, LedStatus::BoardNotCatalogued);
    std::vector<std::string> scan;
    for (const auto& line : board.log())
        if (line.starts_with("wr ") && line.find(" [00] #1") != std::string::npos) scan.push_back(line);
    std::vector<std::string> want;
    // No chip is attached to this board, so each of the nine reads ends in a nack. The addresses
    // run in ascending order, which is the order the scan has to use.
    for (int a : {0x23, 0x29, 0x2A, 0x2D, 0x49, 0x51, 0x60, 0x67, 0x68})
        want.push_back(fmt::format("wr {:02X} [00] #1 -> nack", a));
    // The Galax fallbacks read register 0 while probing too; the scan is the
    // tail of the log.
    ASSERT_GE(board.log().size(), want.size());
    // Comparing the tail of the log shows that the scan comes last, touches each address once and
    // adds no other transfer in between. The size check above keeps the iterator arithmetic inside
    // the log.
    EXPECT_EQ(std::vector<std::string>(board.log().end() - static_cast<std::ptrdiff_t>(want.size()), board.log().end()),
              want);
    // This goes over the whole log and not just the tail, so probing before the scan must keep off
    // these addresses as well. The spaces around the digits match the address field of a line such
    // as "wr 23 [00] #1 -> nack".
    for (const auto& line : board.log())
        for (const char* forbidden : {" 50 ", " 61 ", " 63 ", " 75 "})
            EXPECT_EQ(line.find(forbidden), std::string::npos) << line;
    EXPECT_EQ(led_scan_addresses(), (std::vector<std::uint8_t>{0x23, 0x29, 0x2A, 0x2D, 0x49, 0x51, 0x60, 0x67, 0x68}));
}

TEST_F(LedReportTest, UnidentifiedChipAtACatalogueAddressIsReportedOncePerBoard) {
    auto& board = rig.adapter(rig.card("0000:04:00.0", "0x1043", "0x889C"), 6);
    auto chip = std::make_shared<EneChip>("", 1, 1);
    chip->signature[5] = 0x55;  // acknowledges, but is no ENE
    board.attach(0x67, chip);
    const auto first = run_led_report_blocking(*rig.state);
    ASSERT_EQ(first.cards.size(), 1u);
    // ControllerNoAck here means that no driver identified a controller: the chip did acknowledge,
    // and it is listed among the answering addresses below.
    EXPECT_EQ(first.cards[0].status, LedStatus::ControllerNoAck);
    const auto& answers = first.cards[0].debug->answering_addresses;
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].address, 0x67);
    EXPECT_TRUE(answers[0].expected_here);
    auto reports = drain_reports();
    ASSERT_EQ(reports.size(), 1u);
    // The name carries the subsystem ids in lower case, so the card's "0x889C" becomes "0x889c".
    EXPECT_EQ(reports[0].name, "UnsupportedRgbCard(subsys=0x1043 dev=0x889c)");
    EXPECT_EQ(reports[0].message, "a device answered at a catalogued RGB address but no driver could identify it");
    const std::string context = json::to_compact(*reports[0].context);
    // The context spells the status as the enumerator, ControllerNoAck, while the report row uses
    // controller_no_ack.
    EXPECT_NE(context.find(R"("discovery_code":"ControllerNoAck")"), std::string::npos) << context;
    EXPECT_NE(context.find(R"("answering_addresses":[{"i2cBus":6,"address":"0x67","expectedHere":true}])"),
              std::string::npos)
        << context;

    // Same state and same board again: the finding has been filed once, so the second run must add
    // nothing to the queue.
    run_led_report_blocking(*rig.state);
    EXPECT_TRUE(drain_reports().empty());
}

TEST_F(LedReportTest, UnopenableAdapterIsListedTwiceAndLoggedAsWarning) {
    rig.adapter(rig.card("0000:05:00.0", std::nullopt, std::nullopt), 7, /*node=*/false);
    corvane::test::LogCapture logs;
    const auto report = run_led_report_blocking(*rig.state);
    const std::string text = logs.take();
    ASSERT_EQ(report.cards.size(), 1u);
    // The simulated device directory differs between runs, so the node path in the error text is
    // built here and spliced into the expected row.
    const std::string node = (rig.sys.dev_dir() / "i2c-7").string();
    // Bus 7 appears both in i2cBuses and in unopenableBuses, and the absent subsystem ids leave no
    // keys behind. The last literal uses the x delimiter because its text contains a parenthesis
    // followed by a quote, which would end a plain raw string.
    EXPECT_EQ(
        row(report.cards[0]),
        R"({"pciBdf":"0000:05:00.0","code":"device_node_unavailable","detail":"GPU i2c adapters exist but their device nodes are unavailable",)"
        R"("debug":{"pciVendor":"0x10de","pciDevice":"0x2684","i2cBuses":[7],"unopenableBuses":[{"i2cBus":7,"error":"i2c error: open )" +
            node + R"x(: No such file or directory (os error 2)"}]}})x");
    EXPECT_NE(text.find("led: this card's i2c adapters cannot be opened"), std::string::npos) << text;
}

TEST_F(LedReportTest, FallbackControllerWarnsAndReportsOnce) {
    auto& board = rig.adapter(rig.card("0000:06:00.0", std::nullopt, std::nullopt), 8);
    board.attach(0x23, corvane::test::i2c_sim::galax_chip(0x30));
    corvane::test::LogCapture logs;
    const auto report = run_led_report_blocking(*rig.state);
    const std::string text = logs.take();
    ASSERT_EQ(report.cards.size(), 1u);
    const auto& card = report.cards[0];
    EXPECT_EQ(card.status, LedStatus::Controllable);
    // Without subsystem ids no board row can match, so the controller is found through the slot
    // fallback. The card is controllable and still carries debug data, unlike one matched by its
    // exact board.
    EXPECT_EQ(card.matched_by, rgb::MatchKind::PciSlotFallback);
    ASSERT_TRUE(card.debug);
    // The chip sits at 0x23, one of the scan addresses, yet is not listed as a stray answer.
    EXPECT_TRUE(card.debug->answering_addresses.empty());
    EXPECT_NE(text.find("no catalog row names this board"), std::string::npos) << text;
    auto reports = drain_reports();
    ASSERT_EQ(reports.size(), 1u);
    // Missing subsystem ids are written as question marks in the report name.
    EXPECT_EQ(reports[0].name, "UnsupportedRgbCard(subsys=? dev=?)");
    EXPECT_EQ(reports[0].message, "RGB locate works on this card, but no catalog row names this board");
    run_led_report_blocking(*rig.state);
    EXPECT_TRUE(drain_reports().empty());
}

TEST_F(LedReportTest, CardsInAddressOrderWhateverSysfsListsFirst) {
    // The card at bus 81 is added first and has the lower adapter number, so neither the order of
    // creation nor that of the adapters would give the expected result.
    rig.adapter(rig.card("0000:81:00.0", "0x1458", "0x1111"), 1);
    rig.adapter(rig.card("0000:0a:00.0", "0x1458", "0x1111"), 9);
    const auto report = run_led_report_blocking(*rig.state);
    ASSERT_EQ(report.cards.size(), 2u);
    EXPECT_EQ(report.cards[0].pci_bdf, "0000:0a:00.0");
    EXPECT_EQ(report.cards[1].pci_bdf, "0000:81:00.0");
}

TEST_F(LedReportTest, MissingSysfsGivesAnEmptyReport) {
    // Without the sysfs tree the run finds no cards and returns normally instead of failing.
    std::filesystem::remove_all(rig.sys.root());
    EXPECT_TRUE(run_led_report_blocking(*rig.state).cards.empty());
}

}  // namespace
}  // namespace corvane::led
