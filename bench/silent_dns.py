"""A DNS server that never answers: it takes every query on 127.0.0.1:53
(UDP and TCP) and drops it, as a resolver does that has gone silent.

Run inside a network namespace of the bench's own (port 53 is privileged).
"""

import selectors
import socket

sel = selectors.DefaultSelector()
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", 53))
tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
tcp.bind(("127.0.0.1", 53))
tcp.listen(16)
sel.register(udp, selectors.EVENT_READ)
sel.register(tcp, selectors.EVENT_READ)
held = []  # accepted connections, kept open and never answered
while True:
    for key, _ in sel.select():
        if key.fileobj is udp:
            udp.recvfrom(4096)
        elif key.fileobj is tcp:
            conn, _ = tcp.accept()
            held.append(conn)
