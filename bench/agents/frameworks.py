"""The same scripted conversations through korvo and each Python agent framework.

Each framework class builds an agent on the loopback server (`build`), runs one user prompt to
its end while iterating the events the framework streams to Python (`turn`, returns how many it
delivered), and prepares a crowd of agents to prompt at once (`crowd`: returns the function that
runs them and the number of caller threads it started for them). Every agent keeps its
own conversation, so a later prompt sends the earlier ones back. The tool is the same trivial
Python function everywhere.
"""

import asyncio
import json
import threading

TOOL_DESCRIPTION = "Look a key up"
TOOL_SCHEMA = {"type": "object", "properties": {"key": {"type": "string"}}, "required": ["key"]}
API_KEY = "sk-bench"


def lookup(key: str) -> str:
    """Look a key up."""
    return "value of " + key


class Korvo:

    def __init__(self, url):
        import korvo

        self.korvo = korvo
        self.provider = korvo.create_openai_provider(API_KEY, base_url=url + "/v1")
        self.tool = korvo.create_tool("lookup", TOOL_DESCRIPTION, json.dumps(TOOL_SCHEMA),
                                      lambda args, ctx: lookup(args["key"]))
        # The harness's events reach Python through its iterator where the module has one.
        self.iterates = hasattr(korvo.AgentHarness, "events")

    def build(self, model, tools):
        builder = self.korvo.HarnessBuilder(model).provider("*", self.provider)
        if tools:
            builder = builder.tool(self.tool)
        return builder.build()

    def turn(self, harness, prompt):
        if not self.iterates:
            harness.prompt(prompt)
            return None
        # prompt() waits for its run, so it runs on a thread kept for the process (as the peers'
        # event loop is) while this thread iterates the events.
        events = harness.events(timeout_ms=30000)
        done = self.runner.submit(harness.prompt, prompt)
        delivered = 0
        for event in events:
            delivered += 1
            if event["type"] in ("settled", "aborted"):
                break
        done.result()
        return delivered

    @property
    def runner(self):
        if self._runner is None:
            from concurrent.futures import ThreadPoolExecutor

            self._runner = ThreadPoolExecutor(1)
        return self._runner

    _runner = None

    def crowd(self, harnesses, prompts):
        # Each agent that prompts at the same time needs a caller thread; they are started here and
        # prompt together when the returned function is called.
        go = threading.Event()

        def run(harness):
            go.wait()
            for prompt in prompts:
                harness.prompt(prompt)

        threads = [threading.Thread(target=run, args=(harness,), daemon=True) for harness in harnesses]
        for thread in threads:
            thread.start()

        def everyone():
            go.set()
            for thread in threads:
                thread.join()

        # The thread that ran the sequential prompts is the caller's too.
        return everyone, len(threads) + (self._runner is not None)


class AsyncFramework:
    """A framework driven from asyncio: every prompt runs on one event loop kept for the process
    (the clients keep their connections on it)."""

    loop = None

    def turn(self, state, prompt):
        if AsyncFramework.loop is None:
            AsyncFramework.loop = asyncio.new_event_loop()
        return AsyncFramework.loop.run_until_complete(self.aturn(state, prompt))

    def crowd(self, states, prompts):
        async def one(state):
            for prompt in prompts:
                await self.aturn(state, prompt)

        async def everyone():
            await asyncio.gather(*(one(state) for state in states))

        if AsyncFramework.loop is None:
            AsyncFramework.loop = asyncio.new_event_loop()
        return lambda: AsyncFramework.loop.run_until_complete(everyone()), 0


class OpenAIAgents(AsyncFramework):

    def __init__(self, url):
        import agents
        from openai import AsyncOpenAI

        agents.set_tracing_disabled(True)
        self.agents = agents
        self.client = AsyncOpenAI(api_key=API_KEY, base_url=url + "/v1")
        self.tool = agents.function_tool(lookup)

    def build(self, model, tools):
        agents = self.agents
        agent = agents.Agent(name="bench", instructions=None,
                             model=agents.OpenAIChatCompletionsModel(model=model, openai_client=self.client),
                             tools=[self.tool] if tools else [])
        return {"agent": agent, "history": []}

    async def aturn(self, state, prompt):
        result = self.agents.Runner.run_streamed(state["agent"], state["history"] + [{"role": "user", "content": prompt}])
        delivered = 0
        async for _ in result.stream_events():
            delivered += 1
        state["history"] = result.to_input_list()
        return delivered


class PydanticAI(AsyncFramework):

    def __init__(self, url):
        import pydantic_ai
        from pydantic_ai.models.openai import OpenAIChatModel
        from pydantic_ai.providers.openai import OpenAIProvider

        self.pydantic_ai = pydantic_ai
        self.model_class = OpenAIChatModel
        self.provider = OpenAIProvider(base_url=url + "/v1", api_key=API_KEY)

    def build(self, model, tools):
        agent = self.pydantic_ai.Agent(self.model_class(model, provider=self.provider), tools=[lookup] if tools else [])
        return {"agent": agent, "history": None}

    async def aturn(self, state, prompt):
        delivered = 0
        async with state["agent"].run_stream_events(prompt, message_history=state["history"]) as events:
            async for event in events:
                delivered += 1
                if isinstance(event, self.pydantic_ai.AgentRunResultEvent):
                    state["history"] = event.result.all_messages()
        return delivered


class LangGraph(AsyncFramework):

    def __init__(self, url):
        from langchain_core.tools import tool
        from langchain_openai import ChatOpenAI
        from langgraph.prebuilt import create_react_agent

        self.chat_model = ChatOpenAI
        self.create_react_agent = create_react_agent
        self.url = url + "/v1"
        self.tool = tool(lookup)
        self.models = {}

    def build(self, model, tools):
        chat = self.models.get(model)
        if chat is None:
            chat = self.models[model] = self.chat_model(model=model, base_url=self.url, api_key=API_KEY, streaming=True)
        graph = self.create_react_agent(chat, [self.tool] if tools else [])
        return {"graph": graph, "messages": []}

    async def aturn(self, state, prompt):
        messages = state["messages"] + [("user", prompt)]
        delivered = 0
        async for mode, chunk in state["graph"].astream({"messages": messages}, stream_mode=["messages", "values"]):
            if mode == "messages":
                delivered += 1
            else:
                state["messages"] = chunk["messages"]
        return delivered


FRAMEWORKS = {"korvo": Korvo, "openai-agents": OpenAIAgents, "pydantic-ai": PydanticAI, "langgraph": LangGraph}
