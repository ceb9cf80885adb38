"""`nimbrel_chat` with the official `openai` and `anthropic` SDKs: a local server stands in for the
APIs and records every body that arrives, which must be the compressed request byte for byte in
meaning; SDK objects in the history, Responses API input and MCP results are compressed, decode back,
and are counted as tiktoken counts them. The same user script passes `mypy --strict`."""

import json
import os
import pathlib
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

openai = pytest.importorskip("openai")
anthropic = pytest.importorskip("anthropic")

import nimbrel_chat  # noqa: E402
from conftest import log_records, tiktoken_o200k_base  # noqa: E402

import agent_loop  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent

# What the fake APIs answer: a first reply that calls a tool.
REPLIES = {
    "/v1/chat/completions": {
        "id": "chatcmpl-1", "object": "chat.completion", "created": 0, "model": "gpt-4o",
        "choices": [{"index": 0, "finish_reason": "tool_calls", "logprobs": None, "message": {
            "role": "assistant", "content": None, "refusal": None,
            "tool_calls": [{"id": "call_1", "type": "function",
                            "function": {"name": "list_issues", "arguments": "{\"state\":\"open\"}"}}]}}]},
    "/v1/responses": {
        "id": "resp_1", "object": "response", "created_at": 0, "model": "gpt-4o", "status": "completed",
        "parallel_tool_calls": True, "tool_choice": "auto", "tools": [],
        "output": [{"type": "function_call", "id": "fc_1", "call_id": "call_1", "name": "list_issues",
                    "arguments": "{\"state\":\"open\"}", "status": "completed"}]},
    "/v1/messages": {
        "id": "msg_1", "type": "message", "role": "assistant", "model": "claude-sonnet-4-5",
        "stop_reason": "tool_use", "stop_sequence": None, "usage": {"input_tokens": 1, "output_tokens": 1},
        "content": [{"type": "text", "text": "Let me look."},
                    {"type": "tool_use", "id": "toolu_1", "name": "list_issues", "input": {"state": "open"}}]},
}


class FakeApi(BaseHTTPRequestHandler):
    bodies: list  # (path, parsed body) of every request, in order

    def do_POST(self):  # noqa: N802 - the name http.server calls
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.bodies.append((self.path, json.loads(body)))
        reply = json.dumps(REPLIES[self.path]).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


@pytest.fixture
def server(monkeypatch):
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
        monkeypatch.delenv(name, raising=False)
    handler = type("Recorder", (FakeApi,), {"bodies": []})
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}", handler.bodies
    httpd.shutdown()
    httpd.server_close()
    thread.join()


@pytest.fixture(autouse=True)
def fresh_cache():
    nimbrel_chat.cache_clear()


def issues(n=40):
    return json.dumps([{"id": i, "title": f"Crash when opening file {i}", "state": "open", "labels": ["bug"],
                        "assignee": None, "comments": i % 4} for i in range(n)], indent=2)


def logs():
    return json.dumps(log_records(3, 30), indent=1)


def at(value, pointer):
    for step in pointer.split("/")[1:]:
        value = value[int(step) if isinstance(value, list) else step]
    return value


def check_rows(small, originals):
    """Every row's text decodes back to the original it replaced, and counts as tiktoken counts."""
    encoder = tiktoken_o200k_base()
    assert small.rows and all(row["replaced"] for row in small.rows)
    for row, original in zip(small.rows, originals):
        text = at(small.messages, row["pointer"])
        assert row["tokens_before"] == len(encoder.encode(original, allowed_special="all"))
        assert row["tokens_after"] == len(encoder.encode(text, allowed_special="all"))
        assert row["tokens_after"] < row["tokens_before"]
        assert json.loads(agent_loop.read_back(text, row)) == json.loads(original)


def test_openai_chat_completions_with_the_sdk_reply_in_the_history(server):
    url, bodies = server
    client = openai.OpenAI(base_url=f"{url}/v1", api_key="test", max_retries=0)
    small = agent_loop.openai_chat(client, issues())
    assert [path for path, _ in bodies] == ["/v1/chat/completions"] * 2
    assert bodies[1][1] == small.messages
    # The SDK's ChatCompletionMessage came back as plain data, without its None fields.
    assert small.messages["messages"][2] == {
        "role": "assistant", "tool_calls": [{"id": "call_1", "type": "function", "function": {
            "name": "list_issues", "arguments": "{\"state\":\"open\"}"}}]}
    assert [row["pointer"] for row in small.rows] == ["/messages/3/content"]
    check_rows(small, [issues()])


def test_openai_responses_input(server):
    url, bodies = server
    client = openai.OpenAI(base_url=f"{url}/v1", api_key="test", max_retries=0)
    small = agent_loop.openai_responses(client, issues())
    assert [path for path, _ in bodies] == ["/v1/responses"] * 2
    assert bodies[1][1] == small.messages
    assert small.provider == "openai_responses"
    items = small.messages["input"]
    assert items[1]["type"] == "function_call" and items[1]["call_id"] == "call_1"
    assert [row["pointer"] for row in small.rows] == ["/input/2/output/0/text"]
    assert small.rows[0]["tool_call_id"] == "call_1"
    check_rows(small, [issues()])


def test_anthropic_messages_with_mcp_results(server):
    url, bodies = server
    client = anthropic.Anthropic(base_url=url, api_key="test", max_retries=0)
    small = agent_loop.anthropic_messages(client, issues(), logs())
    assert [path for path, _ in bodies] == ["/v1/messages"] * 2
    assert bodies[1][1] == small.messages
    assert small.messages["messages"][1]["content"] == REPLIES["/v1/messages"]["content"]
    assert [row["pointer"] for row in small.rows] == ["/messages/2/content/0/content",
                                                      "/messages/2/content/1/content/0/text"]
    check_rows(small, [issues(), logs()])


def test_the_user_script_passes_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    checked = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
         str(HERE / "agent_loop.py")], cwd=tmp_path, capture_output=True, text=True,
        env={k: v for k, v in os.environ.items() if k != "MYPYPATH"})
    assert checked.returncode == 0, checked.stdout + checked.stderr
