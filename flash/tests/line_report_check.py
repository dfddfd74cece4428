"""The report's page in Debian's chromium, headless, under chromium-driver.

   line_report_check.py WORKDIR

WORKDIR holds what line_report.sh made: export.jsonl (the ledger's own
export), page.html, page.json, unit.html, unit.json and day.json. Every
figure expected here is computed from export.jsonl; the page is read as a
person sees it (its text) and its charts by their elements. The screenshot
goes to WORKDIR/line-report.png.
"""
import json
import os
import shutil
import sys
import tempfile

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

work = sys.argv[1]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


# ---- the figures, from the export
runs = [json.loads(line) for line in open(os.path.join(work, "export.jsonl"))]


def figures(runs, since="", before=""):
    """The page's definitions, over the export's runs (oldest first)."""
    def inside(r):
        return r["time"] >= since and (not before or r["time"] < before)
    writes = [r for r in runs if r["operation"] == "write" and inside(r)]
    passed = [r for r in writes if r["result"] == "ok"]
    f = {"runs": len(writes), "passed": len(passed), "failed": len(writes) - len(passed)}
    serials = {r["serial"] for r in writes if r["serial"]}
    f["units"] = len(serials)
    first = {}
    for r in runs:
        if r["operation"] == "write" and r["serial"] and r["serial"] not in first:
            if not before or r["time"] < before:
                first[r["serial"]] = r
    firsts = [r for r in first.values() if r["time"] >= since]
    f["first_writes"] = len(firsts)
    f["first_passed"] = sum(1 for r in firsts if r["result"] == "ok")
    reworked = 0
    for s in serials:
        mine = [r for r in writes if r["serial"] == s]
        failed = [r["time"] for r in mine if r["result"] != "ok"]
        if failed and min(failed) < max(r["time"] for r in mine):
            reworked += 1
    f["reworked"] = reworked
    ms = sorted(r["duration_ms"] for r in passed)
    f["mean_ms"] = (sum(ms) + len(ms) // 2) // len(ms) if ms else 0
    f["p95_ms"] = ms[(95 * len(ms) + 99) // 100 - 1] if ms else 0
    days = {}
    for r in writes:
        d = days.setdefault(r["time"][:10], [0, 0])
        d[0 if r["result"] == "ok" else 1] += 1
    f["days"] = days
    benches = {}
    for r in writes:
        b = benches.setdefault(r["host"], [0, 0])
        b[0] += 1
        b[1] += r["result"] == "ok"
    f["benches"] = benches
    return f


def tenths(value, divisor):
    t = (value * 10 + divisor // 2) // divisor
    return "%d.%d" % (t // 10, t % 10)


expected = figures(runs)
check(expected["failed"] > 0 and expected["reworked"] > 0 and len(expected["days"]) >= 4,
      "the fixture holds no failure, rework or four days: %r" % expected)

# ---- the JSON forms
page_json = json.load(open(os.path.join(work, "page.json")))
totals = page_json["totals"]
for key in ("runs", "passed", "failed", "units", "first_writes", "first_passed", "reworked",
            "mean_ms", "p95_ms"):
    check(totals[key] == expected[key], "JSON %s: %r, the export says %r" % (key, totals[key], expected[key]))
check({b["bucket"]: [b["passed"], b["failed"]] for b in page_json["buckets"]} == expected["days"],
      "JSON buckets: %r" % page_json["buckets"])
day = json.load(open(os.path.join(work, "day.json")))
one_day = figures(runs, "2026-12-29", "2026-12-30")
check(day["totals"]["runs"] == one_day["runs"] == 3 and day["totals"]["reworked"] == one_day["reworked"]
      and day["totals"]["first_writes"] == one_day["first_writes"],
      "one day: %r, the export says %r" % (day["totals"], one_day))
unit = json.load(open(os.path.join(work, "unit.json")))
check([r["operation"] for r in unit["runs"]] == ["write", "backup-calibration"]
      and unit["runs"][1]["calibration"] == "backed up (cal-TX4180S105.bin)",
      "unit history JSON: %r" % unit)

# ---- the page in the browser
profile = tempfile.mkdtemp(prefix="4180-chromium-")
options = webdriver.ChromeOptions()
options.binary_location = shutil.which(os.environ.get("CHROMIUM", "chromium"))
for argument in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=1000,1200"):
    options.add_argument(argument)
if os.geteuid() == 0:  # chromium's sandbox refuses root; the project's users are not root
    options.add_argument("--no-sandbox")
options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
service = Service(shutil.which(os.environ.get("CHROMEDRIVER", "chromedriver")))
driver = webdriver.Chrome(service=service, options=options)
try:
    def load(name):
        driver.get("file://" + os.path.join(work, name))
        errors = [e for e in driver.get_log("browser") if e["level"] in ("SEVERE", "ERROR")]
        check(not errors, "%s: console errors %r" % (name, errors))
        try:
            text = driver.switch_to.alert.text
            failures.append("%s ran a script: alert %r" % (name, text))
        except NoAlertPresentException:
            pass
        check(driver.execute_script("return document.scripts.length") == 0,
              "%s holds a script element" % name)
        check(not driver.find_elements(By.TAG_NAME, "img"), "%s holds an img element" % name)
        policy = driver.find_element(By.CSS_SELECTOR, "meta[http-equiv='Content-Security-Policy']")
        check("script-src 'none'" in policy.get_attribute("content"), "%s: policy %r" % (name, policy))
        # The style sheet is allowed by its hash: a wrong one would leave the page unstyled.
        check(driver.execute_script(
            "return getComputedStyle(document.querySelector('dl.totals')).display") == "grid",
            "%s: its style sheet was not applied" % name)
        return driver.find_element(By.TAG_NAME, "body").text

    text = load("page.html")

    def shown(key):
        return driver.find_element(By.CSS_SELECTOR, "[data-figure='%s'] .value" % key).text

    check(shown("programmed") == str(expected["runs"]), "programmed: %s" % shown("programmed"))
    check(shown("passed") == str(expected["passed"]), "passed: %s" % shown("passed"))
    check(shown("failed") == str(expected["failed"]), "failed: %s" % shown("failed"))
    check(shown("units") == str(expected["units"]), "units: %s" % shown("units"))
    check(shown("reworked") == str(expected["reworked"]), "reworked: %s" % shown("reworked"))
    fpy = tenths(expected["first_passed"] * 100, expected["first_writes"]) + " %"
    check(shown("first-pass-yield") == fpy, "first-pass yield: %s, not %s" % (shown("first-pass-yield"), fpy))
    check(shown("mean-time") == tenths(expected["mean_ms"], 1000) + " s", "mean: %s" % shown("mean-time"))
    check(shown("p95-time") == tenths(expected["p95_ms"], 1000) + " s", "p95: %s" % shown("p95-time"))

    # One bar a day of data, each as tall as its day's runs.
    bars = driver.find_elements(By.CSS_SELECTOR, "#units-chart svg g.bar")
    check(len(bars) == len(expected["days"]), "%d bars for %d days" % (len(bars), len(expected["days"])))
    for bar in bars:
        day_key = bar.get_attribute("data-bucket")
        want = expected["days"].get(day_key)
        got = [int(bar.get_attribute("data-passed")), int(bar.get_attribute("data-failed"))]
        check(want == got, "the bar of %s: %r, the export says %r" % (day_key, got, want))
        heights = [float(r.get_attribute("height")) for r in bar.find_elements(By.TAG_NAME, "rect")]
        check(len(heights) == 2 and (heights[0] > 0) == (got[0] > 0) and (heights[1] > 0) == (got[1] > 0),
              "the bar of %s is drawn %r" % (day_key, heights))
    for chart in ("throughput-chart", "failures-chart", "time-by-image", "time-by-bench"):
        check(driver.find_elements(By.CSS_SELECTOR, "#%s svg g.row" % chart), "no rows in %s" % chart)

    # Per bench: runs and passed as the export counts them.
    for row in driver.find_elements(By.CSS_SELECTOR, "table#benches tr[data-key]"):
        cells = [c.text for c in row.find_elements(By.TAG_NAME, "td")]
        want = expected["benches"].get(row.get_attribute("data-key"))
        check(want is not None and [int(cells[1]), int(cells[2])] == want,
              "bench row %r, the export says %r" % (cells, want))

    # The ledger's text shows as text.
    for literal in ("<script>alert(1)</script>", "\"><img src=x onerror=alert(2)>",
                    "serial taken: </td><script>alert(3)</script> & more", "fw-<img src=x onerror=alert(4)>.hex", "bench-<i>3</i>"):
        check(literal in text, "the page does not show %r as text" % literal)

    # A screenshot of the whole page, kept as the test's artefact.
    height = driver.execute_script("return document.documentElement.scrollHeight")
    driver.set_window_size(1000, height + 40)
    driver.save_screenshot(os.path.join(work, "line-report.png"))

    text = load("unit.html")
    check("<script>alert(1)</script>" in text and "serial taken: </td><script>alert(3)</script> & more" in text,
          "the unit's page does not show its text")
    check(len(driver.find_elements(By.CSS_SELECTOR, "table#unit-runs tr.failed")) == 1,
          "the unit's page: one failed run expected")
finally:
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)

if failures:
    for f in failures:
        print("FAIL:", f, file=sys.stderr)
    sys.exit(1)
print("page, unit page and JSON: the export's figures, %d bars for %d days, no console error, no script run"
      % (len(expected["days"]), len(expected["days"])))
