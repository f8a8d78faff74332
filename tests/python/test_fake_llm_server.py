"""The fake LLM server itself, where a test's verdict rests on what it records."""

import socket
import threading
import time

from fake_llm.server import FakeLlmServer

BODY = b'{"stream":false}'
HEAD = b"POST /v1/messages HTTP/1.1\r\n"
REST = b"host: x\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n%s" % (len(BODY), BODY)


def read_answer(connection):
    """Reads one answer with a content-length body off the connection."""
    data = b""
    while b"\r\n\r\n" not in data:
        data += connection.recv(65536)
    head, _, body = data.partition(b"\r\n\r\n")
    length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n") if line.lower().startswith(b"content-length"))
    while len(body) < length:
        body += connection.recv(65536)
    return head.split(b" ")[1]


def test_a_request_is_stamped_when_its_first_bytes_arrive_not_when_its_headers_are_complete():
    """Two requests on one connection, each sent as its request line, a pause, then the rest: each
    is stamped between the moment before its first bytes were sent and the moment before the rest
    was, however late the handler parses them. (Stamped after the headers were read, both came
    after the pause.)"""
    with FakeLlmServer() as server:
        server.enqueue(*[{"body": "ok", "headers": {"content-length": "2"}} for _ in range(2)])
        windows = []
        with socket.create_connection(("127.0.0.1", server.port)) as connection:
            for _ in range(2):
                before = time.time()
                connection.sendall(HEAD)
                time.sleep(0.5)
                rest = time.time()
                connection.sendall(REST)
                assert read_answer(connection) == b"200"
                windows.append((before, rest))
        stamps = [request.arrived_at for request in server.requests]
        assert len(stamps) == 2 and len({request.client_port for request in server.requests}) == 1
        assert [before <= stamp < rest for stamp, (before, rest) in zip(stamps, windows)] == [True, True], (stamps, windows)


def test_a_burst_of_connections_before_the_server_accepts_is_stamped_as_it_came():
    """Forty connections, each with its request sent, made before the server's thread accepts any
    (as thirty sub-agents asking at once on a loaded machine): every request is stamped before the
    server began to serve. (With the listening queue of 5 it had, the kernel dropped the others,
    which were sent again and stamped only once the server served.)"""
    server = FakeLlmServer()
    server.enqueue(*[{"body": "ok", "headers": {"content-length": "2"}} for _ in range(40)])
    connections = []

    def connect_and_send():
        connection = socket.create_connection(("127.0.0.1", server.port), timeout=60)
        connection.sendall(HEAD + REST)
        connections.append(connection)

    senders = [threading.Thread(target=connect_and_send) for _ in range(40)]
    for sender in senders:
        sender.start()
    give_up = time.time() + 5
    for sender in senders:
        sender.join(max(0, give_up - time.time()))
    serving = time.time()
    with server:
        for sender in senders:
            sender.join()
        for connection in connections:
            assert read_answer(connection) == b"200"
            connection.close()
        late = [request.arrived_at - serving for request in server.requests if request.arrived_at >= serving]
    assert (len(connections), late) == (40, [])
