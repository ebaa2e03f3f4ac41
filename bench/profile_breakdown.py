#!/usr/bin/env python3
"""Splits the samples of a perf recording of bench/profile_row.R into the
stages of the row procedure.

    perf script -i perf.data -F ip,sym,srcline --inline > samples.txt
    python3 bench/profile_breakdown.py samples.txt

Each sample whose call chain passes through the package's .Call routine goes
to the first stage of the list below that any frame of its chain names
(inlined frames included, with their source lines): the stages nest, so the
condition estimate is tested before the solve that calls it and the
certificate before the shortcut around it. The rest of the process (R making
the data, R's code around the call) is left out, except for samples in libc
whose call chain could not be unwound (perf's DWARF unwinding stops in libc's
memcpy and malloc): they are counted apart, by function, because with few
calls on many rows most of them come from the rows.
"""
import collections
import re
import sys

# The line of shortcut.cpp from which convex_optimum has found its active set
# and certifies it (the margins, releases_leave_tolerance, the rival bounds).
CERTIFICATE_FROM_LINE = int(sys.argv[2]) if len(sys.argv) > 2 else 754

RULES = [
    # (stage, test on (symbol, file, line))
    ("condition estimate", lambda s, f, l: re.search(
        r"reciprocal_condition|condition_ok|inverse_one_norm_estimate|apply_inverse|ReducedSolver::one_norm", s)),
    ("certificate", lambda s, f, l: re.search(
        r"releases_leave_tolerance|no_rival|objective_rounding|plane_quadratic|released_within|largest_row_sum", s)),
    ("certificate", lambda s, f, l: "convex_optimum" in s and f == "shortcut.cpp" and l >= CERTIFICATE_FROM_LINE),
    ("confirming reduced solve", lambda s, f, l: re.search(
        r"ReducedSolver::solve_mask|ReducedSolver::factor|solve_structured|SmallLu|solve_small_for|try_mask|best_matches", s)),
    ("shortcut (finding the active set)", lambda s, f, l: re.search(
        r"convex_optimum|best_vertex|greedy_vertex|small_dense_solve|Row(Data)?::shortcut|slack_mask", s)),
    ("writing the weights", lambda s, f, l: "write_result" in s),
    ("row data into the system", lambda s, f, l: re.search(r"Row::write|Row::magnitude|has_nan", s)),
    ("maximum mean's direct path (settle_max_mean)", lambda s, f, l: re.search(
        r"settle_max_mean|vertex_free_weight|fill_shape", s)),
    ("template copy", lambda s, f, l: "solve_rows" in s and f == "row_procedure.h" and l in (368, 369)),
    ("row data into the system", lambda s, f, l: re.search(r"RowData::write|RowData::RowData|has_nan", s)),
    ("row scale, solver start", lambda s, f, l: re.search(r"max_magnitude|start_row", s)),
    ("rest of the row loop", lambda s, f, l: "solve_rows" in s),
    ("conversion, result, labels (outside the rows)", lambda s, f, l: re.search(r"^_plomvex_roll_|^roll_", s)),
]

def frames_of(block):
    lines = [l for l in block.split("\n") if l.strip()]
    out = []
    for i, line in enumerate(lines):
        m = re.match(r"^\s*[0-9a-f]+\s+(.*)$", line)
        if not m:
            continue
        sym = m.group(1)
        src = lines[i + 1].strip() if i + 1 < len(lines) else ""
        sm = re.match(r"^(\S+):(\d+)", src)
        out.append((sym, sm.group(1) if sm else "", int(sm.group(2)) if sm else -1))
    return out

counts = collections.Counter()
unwound = collections.Counter()
total = 0
for block in open(sys.argv[1]).read().split("\n\n"):
    frames = frames_of(block)
    if len(frames) == 1 and re.search(r"mem(cpy|move|set)|malloc|_int_free|free|unlink_chunk",
                                      frames[0][0]):
        unwound[re.sub(r" \(inlined\)", "", frames[0][0])] += 1
        continue
    if not any(re.match(r"^_plomvex_roll_", s) for s, _, _ in frames):
        continue
    total += 1
    stage = "other"
    for name, test in RULES:
        if any(test(sym, f, l) for sym, f, l in frames):
            stage = name
            break
    counts[stage] += 1

lone = sum(unwound.values())
print("samples in the routine: %d; libc samples without a call chain: %d" % (total, lone))
for stage, n in counts.most_common():
    print("%6.1f%%  %6d  %s" % (100.0 * n / max(total + lone, 1), n, stage))
for name, n in unwound.most_common(6):
    print("%6.1f%%  %6d  libc without a call chain: %s" % (100.0 * n / max(total + lone, 1), n, name))
