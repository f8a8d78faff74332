"""The property test of compaction (tests/python/test_compaction_properties.py) over more seeds:
what must hold of any conversation against a service that lies at random, with a table of each.

    PYTHONPATH=build/python .venv/bin/python bench/compaction_properties.py [--seeds 50] [--first 0]
        [--prompts 400] [--protocol anthropic --protocol openai]

Each seed draws a conversation (tests/python/random_conversations.py) that is played twice per
protocol, against the lying service (tests/fake_llm/lying.py) and against the same service told
true. A row per conversation gives its prompts, the failed ones, the longest run of them in a row,
whether the last ones failed, the refusals the service forced and the lies that refused a turn, the
failed prompts neither explains, the refused requests sent again unchanged, the branch summaries
that failed, and the summaries answered a prompt, lied to and told true; then the properties it
breaks. The last line counts the conversations that break any. Nothing but loopback is reached;
the figures are the same on every run of one build.
"""

import argparse
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(REPO / "tests"), str(REPO / "tests" / "python")]

COLUMNS = ["prompts", "failed", "run", "stuck", "forced", "lied", "unexplained", "resent", "branch summaries failed",
           "pace", "pace told true"]
HEADS = ["prompts", "failed", "run", "stuck", "forced", "lied", "unexpl.", "resent", "branch", "pace", "true pace"]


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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seeds", type=int, default=50)
    parser.add_argument("--first", type=int, default=0)
    parser.add_argument("--prompts", type=int, default=400)
    parser.add_argument("--protocol", action="append", choices=["anthropic", "openai"])
    parser.add_argument("--faults", action="store_true", help="print the properties each conversation breaks")
    args = parser.parse_args()

    import logging

    import random_conversations

    logging.getLogger("korvo").setLevel(logging.ERROR)  # every refused prompt logs a warning
    print(f"{'protocol':<10} {'seed':>4} " + " ".join(f"{head:>9}" for head in HEADS) + "  settings")
    broken = total = 0
    for protocol in args.protocol or ["anthropic", "openai"]:
        for seed in range(args.first, args.first + args.seeds):
            plan = random_conversations.plan(seed, args.prompts)
            lied, told_true = played(plan, protocol, False), played(plan, protocol, True)
            figures = random_conversations.figures(lied, told_true)
            faults = random_conversations.faults(lied, told_true)
            cells = [f"{figures[column]:.3f}" if isinstance(figures[column], float) else str(figures[column])
                     for column in COLUMNS]
            print(f"{protocol:<10} {seed:>4} " + " ".join(f"{cell:>9}" for cell in cells) + "  "
                  + plan.describe().split(": ", 1)[1] + ("" if not faults else f"  BREAKS {len(faults)}"), flush=True)
            if args.faults:
                for fault in faults:
                    print(f"{'':>16}{fault[:300]}")
            broken += bool(faults)
            total += 1
    print(f"{broken} of {total} conversations break a property")
    return 0


if __name__ == "__main__":
    sys.exit(main())
