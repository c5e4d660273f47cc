#!/usr/bin/env python3
"""Prints one table from the JSON reports of a build's benchmark programs: every module beside its
bare kernel, with the nanoseconds per sample of each and the ratio, all medians of the repetitions.

  bench_table.py TITLE PROGRAM.RUN.json...

Reports of several runs of a program (PROGRAM.1.json, PROGRAM.2.json, ...) give one row a benchmark:
each figure is the median of its runs' medians.

A benchmark that times both sides itself (bench/side_by_side.h) reports the counters
module_ns_per_sample, bare_ns_per_sample and ratio_median, the median of its per-repetition ratios.
Benchmarks that time one side each are paired in the order they are registered, the module first and
its kernel second; their ratio is the ratio of the two medians. A benchmark with no samples to count
(no items_per_second) is listed below the table with its own counters, such as the render times of
the rescaler chains.
"""
import json
import os
import statistics
import sys


def medians(report):
    runs = [b for b in report.get("benchmarks", [])
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median"]
    runs.sort(key=lambda b: (b.get("family_index", 0), b.get("per_family_instance_index", 0)))
    return runs


def ns_per_sample(run):
    rate = run.get("items_per_second")
    return 1e9 / rate if rate else float("nan")


STANDARD_FIELDS = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads", "iterations",
                   "real_time", "cpu_time", "time_unit", "aggregate_name", "aggregate_unit", "family_index",
                   "per_family_instance_index"}


def counters_of(run):
    return {k: v for k, v in run.items() if k not in STANDARD_FIELDS}


def rows_of(program, report, notes):
    rows, single = [], []
    for run in medians(report):
        name = run["run_name"]
        if "items_per_second" not in run and "ratio_median" not in run:
            notes.setdefault((program, name), []).append(counters_of(run))
        elif "ratio_median" in run:
            rows.append((program, name, run["module_ns_per_sample"], run["bare_ns_per_sample"], run["ratio_median"]))
        else:
            single.append(run)
    for module, kernel in zip(single[0::2], single[1::2]):
        m, k = ns_per_sample(module), ns_per_sample(kernel)
        rows.append((program, f'{module["run_name"]} vs {kernel["run_name"]}', m, k, m / k))
    if len(single) % 2:
        rows.append((program, f'{single[-1]["run_name"]} (no kernel beside it)', ns_per_sample(single[-1]),
                     float("nan"), float("nan")))
    return rows


def main():
    title, paths = sys.argv[1], sys.argv[2:]
    runs, context, notes = {}, {}, {}
    for path in paths:
        with open(path) as f:
            report = json.load(f)
        context = report.get("context", context)
        program = os.path.basename(path)[: -len(".json")].split(".")[0]
        for p, n, m, k, r in rows_of(program.removesuffix("_bench"), report, notes):
            runs.setdefault((p, n), []).append((m, k, r))
    rows = [(p, n, *(statistics.median(v[i] for v in values) for i in range(3)))
            for (p, n), values in runs.items()]
    count = max((len(v) for v in runs.values()), default=0)
    head = ("module", "benchmark", "module ns/sample", "kernel ns/sample", "ratio")
    cells = [head] + [(p, n, f"{m:.3f}", f"{k:.3f}", f"{r:.3f}") for p, n, m, k, r in rows]
    widths = [max(len(c[i]) for c in cells) for i in range(len(head))]
    print(f"== {title}: module beside its bare kernel, medians of interleaved repetitions over {count} runs"
          f" ({context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz,"
          f" load {', '.join(f'{x:.1f}' for x in context.get('load_avg', []))})")
    for i, c in enumerate(cells):
        print("  ".join(c[j].ljust(widths[j]) if j < 2 else c[j].rjust(widths[j]) for j in range(len(head))))
        if i == 0:
            print("  ".join("-" * w for w in widths))
    for (p, n), values in notes.items():
        keys = sorted({k for v in values for k in v})
        figures = ", ".join(f"{k} {statistics.median(v[k] for v in values if k in v):.3f}" for k in keys)
        print(f"{p} {n}: {figures}")


if __name__ == "__main__":
    main()
