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


# A sample of the benchmark's matrix of services: the Latin count against the estimate, what the
# answers report of their counts, the words of the refusals, and the share of wrong refusals.
CELLS = [(1.0, "reported", "counted", 0.2), (2.0, "third", "unlisted", 0.03), (3.0, "none", "figureless", 0.1),
         (4.0, "zero", "counted", 0.0), (2.0, "stops", "figureless", 0.2), (4.0, "none", "unlisted", 0.1),
         (3.0, "reported", "unlisted", 0.2), (1.0, "zero", "figureless", 0.03)]


@pytest.mark.parametrize("protocol", ["anthropic", "openai"])
@pytest.mark.parametrize("cell", CELLS, ids=lambda cell: "{:.0f}x-{}-{}-{:.0%}".format(*cell))
def test_every_service_of_the_matrix_keeps_a_conversation_going(fake_llm, cell, protocol):
    """Whatever the service counts, reports and says: once it tells the truth, the prompts are
    answered again within three; no two prompts in a row fail without a request sent; no refused
    request is sent again byte for byte except as the test that follows a prompt that sent none;
    usage() is the sum of the credible figures; nothing is stored as a summary that was not one."""
    ratio, usage, words, lies = cell
    plan = conversations.plan(100 + CELLS.index(cell), PROMPTS, ratio=ratio, usage=usage, words=words,
                              lie_rate=lies)
    lied = played(fake_llm, plan, protocol, honest=False)
    told_true = played(fake_llm, plan, protocol, honest=True)
    faults = conversations.faults(lied, told_true, conversations.KEPT_EVERYWHERE)
    assert not faults, "\n".join([plan.describe(), str(conversations.figures(lied, told_true)), *faults])


@pytest.mark.parametrize("protocol", ["anthropic", "openai"])
def test_the_properties_catch_a_harness_told_a_window_too_large(fake_llm, protocol):
    """The properties have teeth: a harness told a window 30% larger than its model holds, set
    against the same prompts told true to one told the window the model holds, fails more prompts
    than the lies explain, on seeds where the sound harness passes."""
    for seed in (0, 2, 5):
        plan = conversations.plan(seed, PROMPTS)
        told_true = played(fake_llm, plan, protocol, honest=True)
        plan.told = 1.3
        faults = conversations.faults(played(fake_llm, plan, protocol, honest=False), told_true)
        assert any("more than the lies that refused a turn explain" in fault for fault in faults), (seed, faults)


def test_a_size_refused_at_its_least_still_leaves_a_request_to_send(fake_llm):
    """A summary model given three times what it holds, counting four times the estimate, with no
    counts in its answers and a fifth of its requests refused wrongly, in words without figures: the
    sizes it refused fall to their least, the instructions and a little of the conversation, while
    the instructions grow by a previous summary's heading. A request is still planned under them, and
    the conversation is answered again once told true."""
    plan = conversations.plan(43, 1000, ratio=4.0, usage="zero", words="figureless", lie_rate=0.2)
    lied = played(fake_llm, plan, "openai", honest=False)
    figures = conversations.figures(lied, played(fake_llm, plan, "openai", honest=True))
    assert not figures["stuck"], figures
    assert not [words for words in lied.failures if words and "instructions alone" in words]
