#!/usr/bin/python3
"""Reads the shared benchmark results (the format is in bench/results.sh),
prints each measure's ratio to its peer against its goal with both peak
memories, and draws them as one chart: for each measure a bar for ours and
one for the peer, wall time on a log scale, the goal marked on our bar.

  bench/chart.py [RESULTS] [PNG]    (default build/bench/results.tsv, bench/results.png)

Exits 1 when the file holds no measure.
"""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def number(text):
    return None if text in ('', '-') else float(text)


def read_results(path):
    rows = []
    with open(path, encoding='utf-8') as results:
        for line in results:
            line = line.rstrip('\n')
            if not line.strip() or line.startswith('#'):
                continue
            fields = line.split('\t')
            if len(fields) != 7:
                print(f'chart.py: skipped, not 7 fields: {line!r}', file=sys.stderr)
                continue
            measure, ours, peer, peer_seconds, ours_kib, peer_kib, goal = fields
            rows.append({'measure': measure, 'ours': number(ours), 'peer': peer,
                         'peer_seconds': number(peer_seconds), 'ours_kib': number(ours_kib),
                         'peer_kib': number(peer_kib), 'goal': number(goal)})
    return rows


def ratio(row):
    if row['ours'] is None or not row['peer_seconds']:
        return None
    return row['ours'] / row['peer_seconds']


def verdict(row):
    r = ratio(row)
    if r is None or row['goal'] is None:
        return '-'
    return 'met' if r <= row['goal'] else 'MISSED'


def mib(kib):
    return '-' if kib is None else f'{kib / 1024:.1f}'


def print_table(rows):
    width = max(len(row['measure']) for row in rows)
    print(f'{"measure":<{width}}  {"ours s":>10}  {"peer":<22} {"peer s":>10}  '
          f'{"ours/peer":>9}  {"goal":>6}  {"":6}  {"ours MiB":>8}  {"peer MiB":>8}')
    for row in rows:
        r = ratio(row)
        ours = '-' if row['ours'] is None else f'{row["ours"]:.6g}'
        peer = '-' if row['peer_seconds'] is None else f'{row["peer_seconds"]:.6g}'
        goal = '-' if row['goal'] is None else f'{row["goal"]:.3g}'
        shown = '-' if r is None else f'{r:.3f}'
        print(f'{row["measure"]:<{width}}  {ours:>10}  {row["peer"]:<22} {peer:>10}  '
              f'{shown:>9}  {goal:>6}  {verdict(row):6}  {mib(row["ours_kib"]):>8}  '
              f'{mib(row["peer_kib"]):>8}')


def draw(rows, png):
    import matplotlib
    matplotlib.use('Agg')
    import matplotlib.pyplot as plt

    shown = [row for row in rows if row['ours'] and row['peer_seconds']]
    height = 0.38
    figure, axes = plt.subplots(figsize=(12, 1.6 + 0.62 * len(shown)))
    for i, row in enumerate(shown):
        y = len(shown) - 1 - i
        axes.barh(y + height / 2, row['ours'], height, color='#1f77b4',
                  label='postgauge' if i == 0 else None)
        axes.barh(y - height / 2, row['peer_seconds'], height, color='#bbbbbb',
                  label='peer' if i == 0 else None)
        if row['goal'] is not None:
            goal = row['peer_seconds'] * row['goal']
            axes.plot([goal, goal], [y, y + height], color='#d62728', linewidth=2.5,
                      label='goal' if i == 0 else None)
        memory = ''
        if row['ours_kib'] is not None or row['peer_kib'] is not None:
            memory = f'; peak {mib(row["ours_kib"])} / {mib(row["peer_kib"])} MiB'
        axes.text(max(row['ours'], row['peer_seconds']) * 1.15, y,
                  f'{ratio(row):.3g}× {row["peer"]} ({verdict(row)}){memory}', va='center',
                  fontsize=8)
    axes.set_yticks(range(len(shown)))
    axes.set_yticklabels([row['measure'] for row in reversed(shown)], fontsize=8)
    axes.set_xscale('log')
    low = min(min(row['ours'], row['peer_seconds']) for row in shown)
    high = max(max(row['ours'], row['peer_seconds']) for row in shown)
    axes.set_xlim(low / 3, high * 400)
    axes.set_xlabel('wall time, seconds (log scale); the red mark is the goal for ours')
    axes.set_title('Post Gauge beside its peers, same inputs, same run '
                   '(labels: ours/peer time, peak memory ours / peer)')
    axes.legend(loc='upper right', fontsize=8, ncol=3)
    figure.tight_layout()
    figure.savefig(png, dpi=110)


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.environ.get(
        'QM_BENCH_RESULTS', os.path.join(ROOT, 'build', 'bench', 'results.tsv'))
    png = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, 'bench', 'results.png')
    rows = read_results(path)
    if not rows:
        print(f'chart.py: no measures in {path}', file=sys.stderr)
        return 1
    print_table(rows)
    draw(rows, png)
    print(f'chart: {png}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
