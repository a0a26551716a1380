// The report as a person sees it: headless Chromium opens a page generated from a chain the
// test builds, from a file:// address, and the test reads the DOM Chromium built.

#include "browser.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>

#include "key/key.h"
#include "platform/fs.h"
#include "scenario.h"

namespace telmir::testing {
namespace {

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// The element that starts at the first occurrence of `start` up to its closing `end_tag`.
std::string element(const std::string& dom, const std::string& start, const std::string& end_tag) {
  const auto b = dom.find(start);
  if (b == std::string::npos) return {};
  const auto e = dom.find(end_tag, b);
  return dom.substr(b, e == std::string::npos ? std::string::npos : e + end_tag.size() - b);
}

TEST(ReportInBrowser, ShowsEverySectionChartAndCountFromAFileAddress) {
  const auto chromium = chromium_binary();
  if (!chromium) GTEST_SKIP() << "chromium is not installed (scripts/bootstrap installs it)";
  ReportScenario scenario;
  ASSERT_TRUE(scenario.run());
  auto model = report::build_report_model(scenario.sources());
  ASSERT_TRUE(model.has_value()) << model.error();

  verify::Options request;
  request.qa_chain = scenario.inst.qa_chain_path();
  auto qa_key = key::load_qa_signing_key(scenario.inst.qa_key_path());
  ASSERT_TRUE(qa_key.has_value()) << qa_key.error();
  request.qa_public_key = qa_key->public_key();
  request.governance_chains = {scenario.inst.decision_chain_path()};
  auto gov_key = key::load_governance_verifying_key(scenario.inst.governance_key_path());
  ASSERT_TRUE(gov_key.has_value()) << gov_key.error();
  request.governance_public_key = *gov_key;
  model->verdicts = report::verify_for_report(request, {});

  const std::string html = report::render_report_html(*model, "2026-03-01T09:00:00Z");
  // Self-contained: nothing that a browser would fetch, no script.
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("src="), std::string::npos);
  EXPECT_EQ(html.find("url("), std::string::npos);
  EXPECT_EQ(html.find("@import"), std::string::npos);
  // Links only within the page.
  for (auto p = html.find("href=\""); p != std::string::npos; p = html.find("href=\"", p + 1)) {
    EXPECT_EQ(html.compare(p + 6, 1, "#"), 0) << html.substr(p, 40);
  }

  const std::string page = scenario.inst.scratch() + "/report.html";
  write_text(page, html);
  auto run = run_chromium(*chromium, "file://" + page, {"--dump-dom"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string& dom = run.out;
  ASSERT_NE(dom.find("<title>telmir report</title>"), std::string::npos) << dom.substr(0, 500);

  for (const char* id : {"summary", "health", "decisions", "spc", "behavioral", "elements"}) {
    EXPECT_NE(dom.find(std::string("<section id=\"") + id + "\""), std::string::npos) << id;
  }

  // One chart per metric, each with both limit lines and its finding count.
  std::map<std::string, std::uint64_t> findings;
  const auto qa = read_qa_records(scenario.inst.qa_chain_path());
  for (const auto& f : of_type(qa, "qa_spc_finding")) {
    ++findings[std::string(f->root().string_member("metric_id").value_or(""))];
  }
  EXPECT_EQ(count_of(dom, "<figure class=\"spc-chart\""), spc::kMetricCount);
  for (std::string_view id : spc::spc_metric_ids()) {
    SCOPED_TRACE(std::string(id));
    const std::string figure = element(
        dom, "<figure class=\"spc-chart\" id=\"chart-" + std::string(id) + "\"", "</figure>");
    ASSERT_FALSE(figure.empty());
    EXPECT_NE(figure.find("data-findings=\"" + std::to_string(findings[std::string(id)]) + "\""),
              std::string::npos);
    EXPECT_EQ(count_of(figure, "<line class=\"limit ucl\""), 1u);
    EXPECT_EQ(count_of(figure, "<line class=\"limit lcl\""), 1u);
    EXPECT_EQ(count_of(figure, "<path class=\"value\""), 1u);
    EXPECT_EQ(count_of(figure, "<circle class=\"finding\"") > 0, findings[std::string(id)] > 0);
  }

  // The raised condition has its row, marked as still active, and the healthy stretch shows.
  EXPECT_NE(dom.find("<g class=\"condition-row\" data-code=\"CR-CRIT-002\" data-active=\"yes\">"),
            std::string::npos);
  const std::string band = element(dom, "<g class=\"health-band\">", "</g>");
  EXPECT_NE(band.find("class=\"healthy\""), std::string::npos);
  EXPECT_NE(band.find("class=\"unhealthy\""), std::string::npos);
  EXPECT_EQ(count_of(dom, "<g class=\"check-strip\""), 11u);

  // Counts of each record type, as in the chain.
  std::map<std::string, std::size_t> types;
  for (const auto& t : event_types(qa)) ++types[t];
  for (const auto& [type, n] : types) {
    EXPECT_NE(dom.find("<tr data-type=\"" + type + "\"><td><code>" + type +
                       "</code></td><td class=\"num\">" + std::to_string(n) + "</td></tr>"),
              std::string::npos)
        << type;
  }
  // Both chains verified; the behavioural and element findings are listed.
  EXPECT_EQ(count_of(element(dom, "<table class=\"verdicts\">", "</table>"), "badge ok"), 2u);
  EXPECT_NE(dom.find("<tr data-rule="), std::string::npos);
  EXPECT_NE(element(dom, "<table class=\"element-findings\">", "</table>").find("CR-CRIT-002"),
            std::string::npos);

  // The screenshot CI keeps.
  std::filesystem::create_directories(TELMIR_ARTIFACT_DIR);
  const std::string shot = std::string(TELMIR_ARTIFACT_DIR) + "/report-screenshot.png";
  std::filesystem::remove(shot);
  auto pic = run_chromium(*chromium, "file://" + page,
                          {"--hide-scrollbars", "--window-size=1100,2600", "--screenshot=" + shot});
  ASSERT_EQ(pic.status, 0) << pic.err;
  EXPECT_GT(std::filesystem::file_size(shot), 10000u);
}

}  // namespace
}  // namespace telmir::testing
