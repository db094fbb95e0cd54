#include "SmtpConnection.h"

#include "MailMessage.h"
#include "MessageBlocks.h"
#include "SmtpListener.h"
#include "Wording.h"

#include <utility>

SmtpConnection::SmtpConnection(SmtpMailing& mailing, Owner& owner, const Connector& connector)
    : mailing(mailing), plan(mailing.plan), owner(owner), link(connector(*this)) {}

SmtpConnection::~SmtpConnection() = default;

LineConnection::ConnectResult SmtpConnection::Open(const wxString& host, unsigned short port) {
    this->host = host.utf8_string();
    return link->Connect(host, port);
}

void SmtpConnection::SetState(const SmtpState& next) {
    state = &next;
    link->RestartReplyWait();
}

std::chrono::milliseconds SmtpConnection::Timeout(LineConnection::Wait wait) const {
    switch (wait) {
        case LineConnection::Wait::Connect:
            return mailing.timeouts.connect;
        case LineConnection::Wait::Write:
            return mailing.timeouts.dataBlock;
        case LineConnection::Wait::Reply:
            break;
    }
    return state->Timeout(mailing.timeouts);
}

void SmtpConnection::SendCommand(std::string_view command) {
    link->Send(command);
    replyDue = true;
    commandSent = Clock::now();
    // Without PIPELINING the server answers a command only once it has it:
    // bytes that had come before cannot be that answer.
    staleInput = link->HasPendingInput();
}

void SmtpConnection::SendHelo() {
    std::string name = link->LocalAddressLiteral();
    if (name.empty())
        name = "localhost";  // a socket without an address: the connection is gone anyway
    SendCommand("HELO " + name + "\r\n");
}

void SmtpConnection::SendMailFrom() {
    SendCommand("MAIL FROM:<" + mailing.message.GetSender() + ">\r\n");
}

void SmtpConnection::BeginTransaction() {
    // The first transaction of a connection: what a new session costs.
    if (planned.transactions == 0)
        mailing.costs.setup =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
    plan.SetCosts(mailing.costs);
    Proceed(plan.BeginTransaction(planned));
}

void SmtpConnection::Proceed(DeliveryPlan::Step step, std::string cause) {
    using Step = DeliveryPlan::Step;
    switch (step) {
        case Step::Recipient: {
            const std::string_view recipient = plan.Current();
            std::string command;
            command.reserve(recipient.size() + 12);
            command += "RCPT TO:<";
            command += recipient;
            command += ">\r\n";
            SendCommand(command);
            return;
        }
        case Step::Data:
            SetState(WaitDataState::instance);
            SendCommand("DATA\r\n");
            return;
        case Step::Mail:
            SetState(WaitMailFromState::instance);
            SendMailFrom();
            return;
        case Step::Reconnect:
        case Step::Wait:
        case Step::Done:
            EndSession(step);
            return;
        case Step::Stop:
            break;
    }
    switch (plan.StopReason()) {
        case DeliveryPlan::Reason::Later: {
            const auto minutes =
                std::chrono::duration_cast<std::chrono::minutes>(mailing.waits.total);
            if (mailing.laterReply.empty() && !mailing.laterCause.empty()) {
                // No reply asked for the wait: the server could not be
                // reached, or broke off, once it had taken mail.
                cause = mailing.waits.total.count() <= 0
                            ? mailing.laterCause
                            : "Auch nach " +
                                  CountOf(std::size_t(minutes.count()), "Minute", "Minuten") +
                                  " Warten: " + mailing.laterCause;
                break;
            }
            cause = mailing.waits.total.count() <= 0
                        ? std::string("Der Server bittet zu warten")
                        : "Der Server bittet nach " +
                              CountOf(std::size_t(minutes.count()), "Minute", "Minuten") +
                              " Warten weiterhin zu warten";
            if (!mailing.laterReply.empty())
                cause += ": " + mailing.laterReply;
            break;
        }
        case DeliveryPlan::Reason::RefusedInARow:
            cause = "Der Server hat " +
                    CountOf(DeliveryPlan::maxRefusalsInARow, "Empfänger", "Empfänger") +
                    " in Folge und " + CountOf(DeliveryPlan::sampleSize, "weiteren", "weitere") +
                    " aus der ganzen übrigen Liste abgelehnt und noch keinen angenommen; der "
                    "Versand wird abgebrochen. Zuletzt: " +
                    cause;
            break;
        case DeliveryPlan::Reason::NoProgress:
        case DeliveryPlan::Reason::NotConnected:
        case DeliveryPlan::Reason::None:
            break;
    }
    Fail(std::move(cause));
}

void SmtpConnection::EndSession(DeliveryPlan::Step next) {
    // A transaction that ends with the session before its message (asked
    // again on the next connection): its accepted do not have it.
    LoseOpenTransaction();
    if (!link->IsConnected()) {
        owner.SessionOver(next);
        return;
    }
    // RFC 5321 4.1.1.10: the client sends QUIT before it closes, and waits
    // for the answer; without it every server logs the session as lost.
    afterQuit = next;
    SetState(WaitQuitState::instance);
    SendCommand("QUIT\r\n");
}

void SmtpConnection::QuitEnded() {
    link->Disconnect();
    owner.SessionOver(afterQuit);
}

void SmtpConnection::SendMessageText() {
    // The answer to the message is due from now on; one that comes before its
    // end is refused as such by the state.
    replyDue = true;
    messageStarted = Clock::now();
    blocks = std::make_unique<MessageBlocks>(mailing.message);
    link->StreamOutput();
}

void SmtpConnection::EndJournalTransaction(DeliveryJournal::Entry entry) {
    if (mailing.journal && journalTransaction != JournalTransaction::None)
        mailing.journal->Record(entry);
    journalTransaction = JournalTransaction::None;
}

bool SmtpConnection::NextOutputBlock(std::string_view& block) {
    if (!blocks)
        return false;
    const bool made = blocks->Next(block);
    if (const MailAttachment* failed = blocks->Failed()) {
        // The message must not end: it would be delivered without the file,
        // or with the file cut short.
        Fail(CutShortText(*failed) +
             "; der Versand wurde abgebrochen, damit niemand ihn unvollständig erhält");
        return false;
    }
    if (blocks->AtEnd() && mailing.journal) {
        // The block with the final dot: from here on these recipients may
        // have the message, and the journal must say so before it goes.
        mailing.journal->Record(DeliveryJournal::Entry::FinalDot);
        journalTransaction = JournalTransaction::DotGoing;
        if (!mailing.journal->Sync()) {
            Fail(mailing.journal->Problem() + "; die Nachricht wurde darum nicht abgeschlossen");
            return false;
        }
    }
    return made && !blocks->AtEnd();
}

void SmtpConnection::OnOutputWritten() {
    // Only the message is written while its confirmation is awaited.
    if (state != &WaitDataEndState::instance || progressPosted)
        return;
    progressPosted = true;
    // One report a turn of the loop, with the count as it is by then.
    link->Post([this] {
        if (progressPosted)
            ReportProgress();
    });
}

void SmtpConnection::ReportProgress() {
    progressPosted = false;
    const StreamProgress now = link->Streamed();
    mailing.listener.OnMessageProgress(now.bytes, now.complete);
}

void SmtpConnection::OnRecipientReply(const SmtpReply& reply) {
    const auto roundTrip =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - commandSent);
    // Smoothed as TCP smooths its round trip (RFC 6298): one slow answer
    // does not decide.
    DeliveryPlan::Costs& costs = mailing.costs;
    costs.roundTrip =
        costs.roundTrip.count() == 0 ? roundTrip : (7 * costs.roundTrip + roundTrip) / 8;
    plan.SetCosts(costs);
    const std::string recipient(plan.Current());
    const DeliveryPlan::Answer answer = plan.OnRecipientReply(planned, reply);
    if (answer.result && mailing.journal) {
        if (*answer.result == RecipientResult::Accepted) {
            mailing.journal->Record(DeliveryJournal::Entry::Accepted, recipient);
            journalTransaction = JournalTransaction::Open;
        } else if (*answer.result == RecipientResult::RefusedForGood)
            mailing.journal->Record(DeliveryJournal::Entry::RefusedForGood, recipient,
                                    reply.LastLine());
        else if (*answer.result == RecipientResult::RefusedTemporarily)
            mailing.journal->Record(DeliveryJournal::Entry::RefusedForNow, recipient,
                                    reply.LastLine());
    }
    // Whatever may lead to a wait says why.
    if (answer.result != RecipientResult::Accepted &&
        answer.result != RecipientResult::RefusedForGood) {
        mailing.laterReply = ReplyText(reply);
        mailing.laterCause.clear();
    }
    // The next command goes out before the listener hears about this one.
    Proceed(answer.next, ReplyText(reply));
    if (!answer.result)
        return;
    mailing.listener.OnRecipientResult(recipient, *answer.result, std::string(reply.LastLine()));
    owner.ReportCounts();
}

void SmtpConnection::OnMessageAccepted() {
    // The answer came in the turn that handed over the last bytes: they are
    // reported before the delivery is.
    if (progressPosted)
        ReportProgress();
    DeliveryPlan::Costs& costs = mailing.costs;
    const double seconds = std::chrono::duration<double>(Clock::now() - messageStarted).count();
    costs.messageBytes = link->Streamed().bytes;
    if (seconds > 0)
        costs.bytesPerSecond = costs.messageBytes / seconds;
    if (mailing.journal) {
        // On disk before anyone counts them as having it.
        EndJournalTransaction(DeliveryJournal::Entry::Delivered);
        if (!mailing.journal->Sync()) {
            plan.OnDelivered(planned);
            Fail(mailing.journal->Problem());
            return;
        }
    }
    Proceed(plan.OnDelivered(planned));
    owner.ReportCounts();
}

void SmtpConnection::SessionEnded(End how, std::string cause, const SmtpReply& reply) {
    // Should a wait follow, this is why: the server's reply when it asked
    // for one, otherwise what ended the connection (with the 421 that closed
    // it), never a reply of an earlier connection.
    if (how == End::Later || (how == End::MessageRefused && reply.code / 100 == 4)) {
        mailing.laterReply = ReplyText(reply);
        mailing.laterCause = how == End::Later && reply.code == 421 ? cause : std::string();
    } else if (how != End::MessageRefused) {
        mailing.laterReply = how == End::Closed ? ReplyText(reply) : std::string();
        mailing.laterCause = cause;
    }
    // Only a temporary answer that is no 421 leaves the connection up: QUIT
    // follows.
    if (how != End::Later || reply.code == 421)
        link->Disconnect();
    if (how == End::Uncertain) {
        // The final dot went out: never again for them, and the journal says
        // they may have it.
        EndJournalTransaction(DeliveryJournal::Entry::Uncertain);
        if (mailing.journal)
            mailing.journal->Sync();
        if (mailing.uncertainCause.empty())
            mailing.uncertainCause = cause;
    } else {
        LoseOpenTransaction();
    }
    const bool someoneAccepted = plan.AcceptedCount() > 0;
    Proceed(plan.OnSessionEnd(planned, how, reply), std::move(cause));
    // The accepted of the transaction fell back, or became uncertain.
    if (someoneAccepted)
        owner.ReportCounts();
}

void SmtpConnection::LoseOpenTransaction() {
    // Recorded as accepted, they do not have it after all.
    EndJournalTransaction(DeliveryJournal::Entry::Lost);
}

void SmtpConnection::Fail(std::string cause) {
    LoseOpenTransaction();
    owner.Failed(std::move(cause));
}

void SmtpConnection::Cancel() {
    const bool dotSent = state == &WaitDataEndState::instance && link->Streamed().complete;
    if (dotSent)
        EndJournalTransaction(DeliveryJournal::Entry::Uncertain);
    else
        LoseOpenTransaction();
    if (mailing.journal)
        mailing.journal->Sync();
    plan.Cancel(dotSent);
}

void SmtpConnection::Close() {
    link->Disconnect();
}

void SmtpConnection::OnConnect() {
    replyDue = true;  // the greeting
    state->OnConnect(*this);
}

void SmtpConnection::OnLine(std::string_view line) {
    switch (reply.Add(line)) {
        case ReplyCollector::Incomplete:
            return;
        case ReplyCollector::TooLong:
            state->OnBrokenReply(*this, "Die Antwort des Servers ist zu lang");
            return;
        case ReplyCollector::Complete:
            break;
    }
    const SmtpReply& complete = reply.Reply();
    if (complete.code == 421) {
        // The server closes the connection, whatever the step (RFC 5321 3.8).
        state->OnClosing(*this, complete);
        return;
    }
    if (!replyDue || staleInput) {
        state->OnStrayReply(*this, complete);
        return;
    }
    replyDue = false;
    state->OnReply(*this, complete);
}

void SmtpConnection::OnNotResolved() {
    Fail("Der Server " + host +
         " ist nicht erreichbar: der Name ist unbekannt. Bitte prüfen, ob er richtig geschrieben "
         "ist");
}

void SmtpConnection::OnLost() {
    state->OnLost(*this);
}

void SmtpConnection::OnLineTooLong() {
    state->OnBrokenReply(*this, "Der Server hat eine zu lange Zeile gesendet");
}

void SmtpConnection::OnTimeout() {
    state->OnTimeout(*this);
}
