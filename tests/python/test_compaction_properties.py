"""What must hold of any conversation with automatic compaction, whatever the service says: long
seeded random conversations (tests/python/random_conversations.py) against a counting service that
lies at random (tests/fake_llm/lying.py), each beside the same prompts told true."""

import pytest
import random_conversations as conversations

PROMPTS = 400


def played(fake_llm, plan, protocol, honest):
    fake_llm.reset()
    service = plan.service(honest)
    fake_llm.router = service
    return conversations.converse(plan, protocol, fake_llm.url, service)


@pytest.mark.parametrize("protocol", ["anthropic", "openai"])
@pytest.mark.parametrize("seed", range(10))
def test_a_conversation_with_a_lying_service_goes_on(fake_llm, seed, protocol):
    """Odd usage, wrong refusals in every wording of the README's table, output counts a little
    off and a summary model smaller than given, beside pastes counted five to eight times the
    estimate, tool loops, set_model and back, and branches left with a summary: never more than
    three failed prompts in a row, and the last ones answered once the service tells the truth; no
    refused request sent again byte for byte; no more than three failed prompts that no refusal the
    service forced, nor a lie refusing a turn's request, explains; summaries at no more than 1.3
    times the pace of the same prompts told true; usage() the sum of the figures the answers
    reported that a client can count; and nothing stored as a summary that was not one."""
    plan = conversations.plan(seed, PROMPTS)
    lied = played(fake_llm, plan, protocol, honest=False)
    told_true = played(fake_llm, plan, protocol, honest=True)
    faults = conversations.faults(lied, told_true)
    assert not faults, "\n".join([plan.describe(), str(conversations.figures(lied, told_true)), *faults])
