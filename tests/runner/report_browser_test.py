#!/usr/bin/env python3
"""Usage: report_browser_test.py REPORT_TOOL CASE_DIR
       report_browser_test.py REPORT_TOOL --document JSON [--timeline TIMELINE]

cohprobe-report's page opened in a real browser (chromium, headless): for each case, a run's JSON
document and, where there is one, its timeline (CASE_DIR/NAME.json, CASE_DIR/NAME.timeline, or
the one run given), the page is made, checked to load nothing from anywhere, loaded by chromium, which must log no console
message (the page has no script: any message is a fault, a script error or a resource that failed
to load), and its DOM as chromium built it is held against the inputs: the verdict, a row per
pair, and every plotted point where the timeline puts it. Prints each check that failed; exits 1
when one did."""
import html.parser
import json
import os
import shutil
import subprocess
import sys
import tempfile

CASES = [
    # name, the timeline's records shown as plots
    ("pressure", True),
    ("refused", False),
]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


class Elements(html.parser.HTMLParser):
    """Every start tag with its attributes, the text of each element by id, and the text inside
    style elements."""

    def __init__(self):
        super().__init__()
        self.tags = []
        self.open_ids = []
        self.text_by_id = {}
        self.in_style = False
        self.style_text = ""
        self.table_rows = {}
        self.table_class = []

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        self.tags.append((tag, attributes))
        if tag == "style":
            self.in_style = True
        if "id" in attributes:
            self.open_ids.append((tag, attributes["id"]))
            self.text_by_id.setdefault(attributes["id"], "")
        if tag == "table":
            self.table_class.append(attributes.get("class", ""))
        if tag == "tr" and self.table_class:
            self.table_rows.setdefault(self.table_class[-1], []).append([])

    def handle_endtag(self, tag):
        if tag == "style":
            self.in_style = False
        if self.open_ids and self.open_ids[-1][0] == tag:
            self.open_ids.pop()
        if tag == "table" and self.table_class:
            self.table_class.pop()

    def handle_data(self, data):
        if self.in_style:
            self.style_text += data
        for _, element_id in self.open_ids:
            self.text_by_id[element_id] += data
        if self.table_class and self.table_class[-1] in self.table_rows:
            rows = self.table_rows[self.table_class[-1]]
            if rows:
                rows[-1].append(data)


def parse(text):
    elements = Elements()
    elements.feed(text)
    return elements


def check_self_contained(name, elements):
    """Nothing the page refers to lies outside it."""
    for tag, attributes in elements.tags:
        check(tag not in ("script", "link", "img", "iframe", "object", "embed", "base"),
              f"{name}: no <{tag}> element")
        for attribute in ("src", "href", "xlink:href", "action", "srcset"):
            value = attributes.get(attribute)
            check(value is None or value.startswith("#"), f"{name}: <{tag} {attribute}={value!r}> refers outside")
    check("url(" not in elements.style_text and "@import" not in elements.style_text,
          f"{name}: the style sheet loads nothing")


def open_in_chromium(page, profile):
    """The DOM chromium built from the page, and its console messages."""
    command = ["chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               f"--user-data-dir={profile}", "--enable-logging=stderr", "--v=0", "--dump-dom", f"file://{page}"]
    if os.geteuid() == 0:
        # Chromium refuses to start its sandbox as root.
        command.insert(1, "--no-sandbox")
    done = subprocess.run(command, capture_output=True, text=True, timeout=120, check=False)
    console = [line for line in done.stderr.splitlines() if ":CONSOLE" in line]
    return done.returncode, done.stdout, console


def expected_rates(records):
    """Each pair's cycles per second between one record and the next, the first from the run's
    start: the test's own reckoning of what the page must plot."""
    series = {}
    previous = {}
    for record in records:
        for pair in record["pairs"]:
            label = "pair {},{}".format(*pair["cpus"])
            seconds, cycles = previous.get(label, (0.0, 0))
            series.setdefault(label, []).append((record["seconds"], (pair["cycles"] - cycles) /
                                                 (record["seconds"] - seconds)))
            previous[label] = (record["seconds"], pair["cycles"])
    return series


def expected_frequencies(records):
    series = {}
    for record in records:
        for policy in record["policies"]:
            if policy["cur_freq_khz"] is not None:
                series.setdefault(f"policy{policy['policy']}", []).append((record["seconds"],
                                                                          policy["cur_freq_khz"] / 1000))
    return series


def expected_storm_rates(records):
    """Each storm policy's steps made per second between one record with a storm and the next, the
    first from the run's start."""
    series = {}
    previous = {}
    for record in records:
        for policy in (record["storm"] or {}).get("policies", []):
            label = f"policy of cpu{policy['first_cpu']}"
            seconds, steps = previous.get(label, (0.0, 0))
            series.setdefault(label, []).append((record["seconds"], (policy["steps_made"] - steps) /
                                                 (record["seconds"] - seconds)))
            previous[label] = (record["seconds"], policy["steps_made"])
    return series


def plotted(elements, plot_id):
    """The plot's axes and its series as drawn: {label: [(t, v, cx, cy)]}, polylines {label: [(x, y)]}."""
    axes = None
    series = {}
    lines = {}
    label = None
    inside = False
    for tag, attributes in elements.tags:
        if tag == "svg":
            inside = attributes.get("id") == plot_id
            if inside:
                axes = {key: float(attributes[f"data-{key}"])
                        for key in ("x-max", "y-max", "left", "top", "width", "height")}
        elif inside and tag == "g" and "data-label" in attributes:
            label = attributes["data-label"]
            series[label] = []
        elif inside and tag == "polyline":
            lines[label] = [tuple(float(c) for c in point.split(",")) for point in attributes["points"].split()]
        elif inside and tag == "circle":
            series[label].append(tuple(float(attributes[key]) for key in ("data-t", "data-v", "cx", "cy")))
    return axes, series, lines


def check_plot(name, elements, plot_id, expected):
    axes, series, lines = plotted(elements, plot_id)
    check(axes is not None, f"{name}: the plot {plot_id} is there")
    if axes is None:
        return
    check(sorted(series) == sorted(expected), f"{name}: {plot_id} plots {sorted(series)}, expected {sorted(expected)}")
    for label, points in expected.items():
        drawn = series.get(label, [])
        check(len(drawn) == len(points), f"{name}: {plot_id} {label}: {len(drawn)} points, expected {len(points)}")
        for (t, v), (dt, dv, cx, cy) in zip(points, drawn):
            x = axes["left"] + t / axes["x-max"] * axes["width"]
            y = axes["top"] + axes["height"] - v / axes["y-max"] * axes["height"]
            check(abs(dt - t) < 1e-5 and abs(dv - v) <= 1e-5 * max(1.0, abs(v)),
                  f"{name}: {plot_id} {label}: point ({dt}, {dv}), expected ({t}, {v})")
            check(abs(cx - x) < 0.01 and abs(cy - y) < 0.01,
                  f"{name}: {plot_id} {label} at {t} s: drawn at ({cx}, {cy}), expected ({x:.2f}, {y:.2f})")
            check(0 <= v <= axes["y-max"] and 0 <= t <= axes["x-max"], f"{name}: {plot_id} {label}: inside the axes")
        check(lines.get(label) == [(cx, cy) for _, _, cx, cy in drawn],
              f"{name}: {plot_id} {label}: the line joins the points")


def run_case(tool, work, name, document_path, timeline):
    with open(document_path, encoding="utf-8") as source:
        document = json.load(source)
    records = None
    arguments = [sys.executable, tool, document_path]
    if timeline is not None:
        with open(timeline, encoding="utf-8") as source:
            records = [json.loads(line) for line in source if line.strip()]
        arguments.append(timeline)
    page = os.path.join(work, name + ".html")
    made = subprocess.run(arguments + ["--output", page], capture_output=True, text=True, check=False)
    check(made.returncode == 0, f"{name}: the report tool made the page ({made.stderr.strip()})")
    if made.returncode != 0:
        return
    with open(page, encoding="utf-8") as source:
        check_self_contained(name, parse(source.read()))

    status, dom, console = open_in_chromium(page, os.path.join(work, name + "-profile"))
    check(status == 0, f"{name}: chromium loaded the page (exit {status})")
    check(not console, f"{name}: no console message: {console}")
    elements = parse(dom)
    check(elements.text_by_id.get("verdict", "").strip() == document["result"],
          f"{name}: the verdict shown is {elements.text_by_id.get('verdict')!r}, the document's {document['result']!r}")
    reason = document.get("reason") or document.get("skip_reason")
    check(reason is None or reason in dom, f"{name}: the reason {reason!r} is on the page")
    rows = elements.table_rows.get("pairs", [])[1:]
    check(len(rows) == len(document["pairs"]), f"{name}: {len(rows)} rows of pairs, the document has "
          f"{len(document['pairs'])}")
    for row, pair in zip(rows, document["pairs"]):
        check(row[1] == "{},{}".format(*pair["cpus"]) and row[6] == str(pair["cycles"]),
              f"{name}: the row {row} is the pair {pair['cpus']} with {pair['cycles']} cycles")
    if records is None:
        check("No timeline was given." in dom, f"{name}: the page says it has no timeline")
        return
    check_plot(name, elements, "cycles-per-second", expected_rates(records))
    check_plot(name, elements, "frequency", expected_frequencies(records))
    # The storm's plot is on the page of a storm run only.
    if any(record.get("storm") for record in records):
        check_plot(name, elements, "storm-steps", expected_storm_rates(records))
    else:
        check("storm-steps" not in elements.text_by_id, f"{name}: no storm plot without a storm")


def main():
    tool = sys.argv[1]
    if sys.argv[2] == "--document":
        cases = [("run", sys.argv[3], sys.argv[5] if sys.argv[4:5] == ["--timeline"] else None)]
    else:
        cases = [(name, os.path.join(sys.argv[2], name + ".json"),
                  os.path.join(sys.argv[2], name + ".timeline") if with_timeline else None)
                 for name, with_timeline in CASES]
    if shutil.which("chromium") is None:
        print("FAIL: no chromium to open the page in (scripts/install-deps.sh native installs it)")
        return 1
    work = tempfile.mkdtemp(prefix="cohprobe-report-test.")
    try:
        for name, document_path, timeline in cases:
            run_case(tool, work, name, document_path, timeline)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        return 1
    print("report_browser_test: every case's page loaded without a console message and showed its inputs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
