"""Writes the hand-made seeds of smtp_dialogue_fuzzer into smtp_dialogue/.

Each is a mailing as the target reads its input (smtp_dialogue_fuzzer.cpp):
a byte of recipients, a byte of settings, then one byte an event. The seeds
walk the paths that matter: a plain delivery; a 452, a refusal and a new
connection; the greylisted asked again after a wait; a break after the final
dot; a cancel there; a server that ends its sessions at the same RCPT; a
journal that cannot be written.
"""

import pathlib

CONNECT = 0x00  # before the connection: it is made
OK = 0x00       # the plain answer to the command awaited (220, 250, 354, 221)
PULL = 0x80     # the next block of the message
LOST = 0xC0
CANCEL = 0xE0

# Indices into the target's answers to RCPT TO.
RCPT_OK, RCPT_UNKNOWN, GREYLISTED, TOO_MANY, CLOSING = 0x00, 0x02, 0x05, 0x07, 0x0E


def mailing(recipients, *events, waits=False, fail_sync_from=0, journal=True):
    settings = (1 if waits else 0) | (fail_sync_from << 1) | (0 if journal else 0x20)
    return bytes([recipients - 1, settings, *events])


def session(*rcpt_answers):
    """Connect, greeting, HELO, MAIL FROM, then the answers to RCPT TO."""
    return [CONNECT, OK, OK, OK, *rcpt_answers]


MESSAGE = [OK, PULL, OK]  # 354, the message, 250 after its dot

SEEDS = {
    "delivered": mailing(2, *session(RCPT_OK, RCPT_OK), *MESSAGE, OK),
    # A 452 closes the first transaction, a
    # refusal and a 452 first in the next one end the session, and the rest
    # goes on over a new connection.
    "452-refusal-reconnect": mailing(
        4, *session(RCPT_OK, RCPT_OK, TOO_MANY), *MESSAGE, OK, RCPT_UNKNOWN, TOO_MANY, OK,
        *session(RCPT_OK), *MESSAGE, OK),
    "greylisted-after-a-wait": mailing(
        2, *session(GREYLISTED, RCPT_OK), *MESSAGE, OK, *session(RCPT_OK), *MESSAGE, OK,
        waits=True),
    "lost-after-the-dot": mailing(
        3, *session(RCPT_OK, RCPT_OK, TOO_MANY), OK, PULL, LOST, *session(RCPT_OK), *MESSAGE, OK),
    "cancel-after-the-dot": mailing(2, *session(RCPT_OK, RCPT_OK), OK, PULL, CANCEL),
    "421-at-the-same-rcpt": mailing(
        2, *session(RCPT_OK, CLOSING), *session(RCPT_OK, CLOSING), *session(RCPT_OK), *MESSAGE,
        OK, *session(RCPT_OK), *MESSAGE, OK),
    "journal-fails-at-the-dot": mailing(2, *session(RCPT_OK, RCPT_OK), OK, PULL,
                                        fail_sync_from=1),
}

folder = pathlib.Path(__file__).parent / "smtp_dialogue"
folder.mkdir(exist_ok=True)
for name, data in SEEDS.items():
    (folder / name).write_bytes(data)
