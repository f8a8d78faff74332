"""The property test of compaction (tests/python/test_compaction_properties.py) over more seeds, or
over a matrix of services: what must hold of any conversation against a service that lies at
random, with a table of each.

    PYTHONPATH=build/python .venv/bin/python bench/compaction_properties.py [--seeds 50] [--first 0]
        [--prompts 400] [--protocol anthropic --protocol openai] [--faults]
    PYTHONPATH=build/python .venv/bin/python bench/compaction_properties.py --matrix [--prompts 1000]
        [--ratio 1 --ratio 4] [--usage none] [--words unlisted] [--lies 0.1] [--protocol openai]

Each seed draws a conversation (tests/python/random_conversations.py) that is played twice per
protocol, against the lying service (tests/fake_llm/lying.py) and against the same service told
true. With --matrix, each cell of the matrix (the service's count of Latin text against the
estimate, what its answers report of their counts, the words of its refusals, and the share of
wrong refusals; --ratio, --usage, --words and --lies keep only the values given) fixes those in a
conversation drawn from a seed of its own. A row per conversation gives its prompts, the failed
ones and those of the same prompts told true, the failed prompts beyond those told true and those
a lie refusing a turn explains, the longest run of failed prompts and of those that sent no
request, whether the last ones failed, the refusals the service forced and the lies that refused a
turn, the refused requests sent again unchanged, the branch summaries that failed, and the
summaries answered a prompt, lied to and told true; then the properties it breaks. The last line
counts the conversations that break any. Nothing but loopback is reached; the figures are the same
on every run of one build.
"""

import argparse
import itertools
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(REPO / "tests"), str(REPO / "tests" / "python")]

COLUMNS = ["prompts", "failed", "failed told true", "excess", "run", "silent run", "stuck", "forced", "lied",
           "resent", "branch summaries failed", "pace", "pace told true"]
HEADS = ["prompts", "failed", "true", "excess", "run", "silent", "stuck", "forced", "lied", "resent", "branch",
         "pace", "true pace"]
RATIOS = [1.0, 2.0, 3.0, 4.0]
USAGES = ["reported", "third", "none", "zero", "stops"]
WORDS = ["counted", "figureless", "unlisted"]
LIES = [0.0, 0.03, 0.1, 0.2]


def played(plan, protocol, honest):
    from fake_llm import FakeLlmServer

    import random_conversations

    class Server(FakeLlmServer):
        def _record(self, request):  # the service keeps what the properties need
            pass

    with Server() as server:
        service = plan.service(honest)
        server.router = service
        return random_conversations.converse(plan, protocol, server.url, service)


def conversations(args):
    """(protocol, label, plan) for each conversation to play."""
    import random_conversations

    for protocol in args.protocol or ["anthropic", "openai"]:
        if not args.matrix:
            for seed in range(args.first, args.first + args.seeds):
                yield protocol, f"{seed:>4}", random_conversations.plan(seed, args.prompts)
            continue
        cells = itertools.product(args.ratio or RATIOS, args.usage or USAGES, args.words or WORDS, args.lies or LIES)
        for number, (ratio, usage, words, lies) in enumerate(cells):
            cell = dict(ratio=ratio, usage=usage, words=words, lie_rate=lies)
            yield (protocol, f"{ratio:.0f}x {usage:<8} {words:<10} {lies:>4.0%}",
                   random_conversations.plan(args.first + number, args.prompts, **cell))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seeds", type=int, default=50)
    parser.add_argument("--first", type=int, default=0)
    parser.add_argument("--prompts", type=int, default=400)
    parser.add_argument("--protocol", action="append", choices=["anthropic", "openai"])
    parser.add_argument("--matrix", action="store_true", help="play a conversation per cell of the matrix")
    parser.add_argument("--ratio", action="append", type=float)
    parser.add_argument("--usage", action="append", choices=USAGES)
    parser.add_argument("--words", action="append", choices=WORDS)
    parser.add_argument("--lies", action="append", type=float)
    parser.add_argument("--faults", action="store_true", help="print the properties each conversation breaks")
    args = parser.parse_args()

    import logging

    import random_conversations

    logging.getLogger("korvo").setLevel(logging.ERROR)  # every refused prompt logs a warning
    label = "ratio usage    words      lies" if args.matrix else "seed"
    print(f"{'protocol':<10} {label} " + " ".join(f"{head:>7}" for head in HEADS) + ("" if args.matrix else "  settings"))
    broken = total = 0
    for protocol, name, plan in conversations(args):
        lied, told_true = played(plan, protocol, False), played(plan, protocol, True)
        figures = random_conversations.figures(lied, told_true)
        faults = random_conversations.faults(lied, told_true)
        cells = [f"{figures[column]:.3f}" if isinstance(figures[column], float) else str(figures[column])
                 for column in COLUMNS]
        settings = "" if args.matrix else "  " + plan.describe().split(": ", 1)[1]
        print(f"{protocol:<10} {name} " + " ".join(f"{cell:>7}" for cell in cells) + settings
              + ("" if not faults else f"  BREAKS {len(faults)}"), flush=True)
        if args.faults:
            for fault in faults:
                print(f"{'':>16}{fault[:300]}")
        broken += bool(faults)
        total += 1
    print(f"{broken} of {total} conversations break a property")
    return 0


if __name__ == "__main__":
    sys.exit(main())
