/*
 * Tests the duzo wiring against a real data service fed by a fake run, and the pi floor against a
 * real config store. The fake prints rows with rising pids and stays open; the same rows are then
 * read through telemetry, which must show them all, and through the admin method, which must keep
 * only the newest. The floor is called repeatedly while the profiles and the saved file are
 * compared.
 */
#include "daemon/duzo_wiring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include "base/jsonlib.h"

#include "base/testing.h"
#include "daemon/profiles.h"
#include "daemon/telemetry_wiring.h"

namespace quorvance::daemon {
namespace {

// One run that prints its lines and then holds until its watch ends.
class PrintedRun : public duzodata::RunStream {
 public:
  PrintedRun(base::Context ctx, std::string out) : ctx_(std::move(ctx)), out_(std::move(out)) {}
  // Hands out the text in pieces of at most size bytes. Once it is used up, the call blocks until
  // the context ends and only then returns zero, so the run does not end while the test reads its
  // rows.
  base::Result<size_t> Read(char* buf, size_t size) override {
    if (off_ == out_.size()) {
      ctx_.Wait();
      return size_t{0};
    }
    size_t n = std::min(size, out_.size() - off_);
    std::memcpy(buf, out_.data() + off_, n);
    off_ += n;
    return n;
  }
  base::Status Close() override { return {}; }

 private:
  const base::Context ctx_;
  const std::string out_;
  size_t off_ = 0;
};

// 300 sysgraph rows of about 1 KiB: far more than one frame holds.
std::shared_ptr<duzodata::Service> bigRows(const base::TempDir& dir) {
  std::string out;
  // Pids follow print order, so a row's pid tells how new it is.
  for (int pid = 1; pid <= 300; ++pid) {
    out += nlohmann::json{{"pid", pid}, {"comm", "sh"}, {"cmdline", std::string(1000, 'x')}}.dump() + "\n";
  }
  // The spawn callback keeps its own copy of the text, as it runs after this function returns, and
  // prints the same rows whatever program is asked for.
  return std::make_shared<duzodata::Service>(duzodata::Options{
      .flag_path = dir.Join("duzo-watch"),
      .programs = duzodata::TablePrograms(),
      .spawn = [out](const base::Context& ctx, std::string_view) -> base::Result<std::unique_ptr<duzodata::RunStream>> {
        return std::make_unique<PrintedRun>(ctx, out);
      }});
}

TEST(DuzoWiring, AdminRepliesFitOneFrameWhileTelemetrySeesEveryRow) {
  base::TempDir dir;
  auto svc = bigRows(dir);
  admin::core::Service methods;
  methods.duzo_data = DuzoAdminData(svc);
  auto tel = DuzoTelemetryData(svc);
  ASSERT_TRUE(tel->SetWatch("sysgraph", true));
  // Rows arrive in the background; an admin reply taken before all 300 are in could end below pid
  // 300.
  ASSERT_TRUE(base::testing::Eventually([&] {
    auto d = tel->DataFor("sysgraph");
    return d && nlohmann::json::parse(*d)["rows"].size() == 300;
  }));

  // Naming the program and leaving it out must both return the sysgraph rows.
  for (std::string params : {R"({"program":"sysgraph"})", R"({})"}) {
    SCOPED_TRACE(params);
    std::string reply = methods.DispatchGet(base::Context::Background(),
                                            R"({"method":"Monitor.DuzoData","params":)" + params + "}");
    EXPECT_LE(reply.size(), admin::core::kMaxReplyBytes);
    auto rows = nlohmann::json::parse(reply)["data"]["rows"];
    ASSERT_TRUE(rows.is_array()) << reply.substr(0, 200);
    // The lower bound catches trimming far more than needed, the upper one no trimming at all.
    EXPECT_GT(rows.size(), 40u);
    EXPECT_LT(rows.size(), 300u);
    EXPECT_EQ(rows.back()["pid"], 300) << "the newest rows stay";
    // If 250 rows are kept, the first must be pid 51.
    EXPECT_EQ(rows.front()["pid"], 300 - static_cast<int>(rows.size()) + 1) << "without gaps";
  }

  // The telemetry sources are the real service's.
  auto reg = BuildTelemetryRegistry(tel, BpfTraceFrom(bpfsvc::NewBpfBuilder()));
  // The list is compared exactly, so a source added to the registry must be added here too.
  EXPECT_EQ(reg->Names(), (std::vector<std::string>{"audit.tail", "bpf.trace", "duzo.dialout", "duzo.dnssnoop",
                                                     "duzo.morvix", "duzo.sysgraph", "tick"}));
}

TEST(DuzoWiring, EnsurePiFloorAddsPiOnce) {
  base::TempDir dir;
  std::shared_ptr<config::Store> store =
      std::move(*config::Store::New(dir.Join("config.yaml"), BuiltinProfiles(), BuiltinQuarantineProfiles()));
  auto floor = EnsurePiFloor(store);
  auto profiles = [&] {
    auto v = store->Snapshot();
    return v.config ? v.config->Profiles : std::vector<std::string>{};
  };
  auto before = profiles();
  // The floor must have something to add, or the count of one below would prove nothing.
  ASSERT_EQ(std::count(before.begin(), before.end(), "pi"), 0);
  floor();
  auto after = profiles();
  EXPECT_EQ(std::count(after.begin(), after.end(), "pi"), 1);
  // Read after the first call, the one expected to change the file, as the baseline for the later
  // calls.
  auto saved = base::ReadFile(dir.Join("config.yaml"));
  ASSERT_TRUE(saved);
  floor();
  floor();
  EXPECT_EQ(profiles(), after) << "later calls leave the configuration unchanged";
  EXPECT_EQ(base::ReadFile(dir.Join("config.yaml")).value_or(""), *saved) << "and write nothing";
}

}  // namespace
}  // namespace quorvance::daemon
