#include "CommandLine.h"

#include "WireText.h"
#include "Wording.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

constexpr long kMaxTimeout = 24 * 60 * 60;
constexpr long kMaxWaitMinutes = 7 * 24 * 60;
constexpr long kMaxFirstWait = 60 * 60;

// A whole number from least to most, in decimal digits.
std::optional<long> ParseWhole(std::string_view text, long least, long most) {
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != text.npos)
        return std::nullopt;
    const long value = std::stol(std::string(text));
    if (value < least || value > most)
        return std::nullopt;
    return value;
}

// An argument as the user typed it, quoted and defused for the terminal.
std::string Quoted(std::string_view argument) {
    return "„" + std::string(DisplayText(std::string(argument)).utf8_str()) + "“";
}

// Mode::Deliver counts as no choice made yet: the first of the two flags sets the mode, repeating
// the same flag is harmless, and the other one then gets the error.
std::string SetMode(Options& options, Mode mode) {
    if (options.mode != Mode::Deliver && options.mode != mode)
        return "--render und --recipients schließen einander aus.";
    options.mode = mode;
    return std::string();
}

struct OptionEntry {
    const char* name;   // the long name without "--"
    char shortName;     // 0: none
    // Also decides the parsing: with a non-null value ParseCommandLine demands an argument, with
    // null it refuses one.
    const char* value;  // the value's name in the help; null for a flag
    const char* help;   // lines of the help, '\n' between them
    // Takes the option: raw is the value's bytes, text the same as UTF-8
    // (both empty for a flag). Returns why the value is wrong, or empty.
    std::string (*apply)(Options& options, const char* raw, const wxString& text);
};

const OptionEntry kOptions[] = {
    {"from", 0, "ADRESSE", "der Absender, für MAIL FROM und die Kopfzeile From",
     [](Options& o, const char*, const wxString& text) {
         o.fields.sender = text;
         // Kept apart from the text, so that an empty sender still counts as given in the check at
         // the end of ParseCommandLine.
         o.senderGiven = true;
         return std::string();
     }},
    {"to", 0, "ADRESSE",
     "ein Empfänger, nach den Adressen der Listen;\nmehrmals möglich; leer: keiner",
     [](Options& o, const char*, const wxString& text) {
         o.fields.recipients.push_back(text);
         o.recipientGiven = true;
         return std::string();
     }},
    {"subject", 0, "TEXT", "der Betreff",
     [](Options& o, const char*, const wxString& text) {
         o.fields.subject = text;
         return std::string();
     }},
    {"text-file", 0, "DATEI",
     "der Nachrichtentext, eine reguläre Datei in UTF-8;\n„-“ liest ihn von der Standardeingabe",
     [](Options& o, const char* raw, const wxString&) {
         // Stores the bytes as typed instead of the converted text; the UTF-8 check in
         // ParseCommandLine has still been passed before this runs.
         o.textFile = raw;
         return std::string();
     }},
    {"attach", 0, "DATEI", "ein Dateianhang; mehrmals möglich",
     [](Options& o, const char*, const wxString& text) {
         o.fields.attachments.emplace_back(text);
         return std::string();
     }},
    {"list", 0, "DATEI", "eine Empfängerliste (.vrx); mehrmals möglich",
     [](Options& o, const char*, const wxString& text) {
         o.fields.recipientFiles.emplace_back(text);
         return std::string();
     }},
    {"server", 0, "HOST[:PORT]", "der SMTP-Server; Vorgabe: localhost, Port 25",
     [](Options& o, const char*, const wxString& text) {
         o.fields.server = text;
         return std::string();
     }},
    {"timeout", 0, "SEKUNDEN",
     "bei jedem Schritt höchstens so lange auf den Server\nwarten (1 bis 86.400); ohne: die "
     "Fristen von\nRFC 5321, 2 bis 10 Minuten",
     [](Options& o, const char* raw, const wxString&) {
         const std::optional<long> value = ParseWhole(raw, 1, kMaxTimeout);
         if (!value)
             return "--timeout erwartet ganze Sekunden von 1 bis " + GroupedNumber(kMaxTimeout) +
                    ".";
         o.timeout = std::chrono::seconds(*value);
         return std::string();
     }},
    {"max-wait", 0, "MINUTEN",
     "bittet der Server zu warten, höchstens so lange\nohne Fortschritt warten (0 bis "
     "10.080); ohne:\n31 Minuten; 0: nie warten",
     [](Options& o, const char* raw, const wxString&) {
         const std::optional<long> value = ParseWhole(raw, 0, kMaxWaitMinutes);
         if (!value)
             return "--max-wait erwartet ganze Minuten von 0 bis " +
                    GroupedNumber(kMaxWaitMinutes) + ".";
         o.fields.waits.total = std::chrono::minutes(*value);
         return std::string();
     }},
    {"first-wait", 0, "SEKUNDEN",
     "die erste Wartezeit (1 bis 3.600), jede weitere\ndoppelt so lang, bis 16 Minuten; "
     "ohne: 60",
     [](Options& o, const char* raw, const wxString&) {
         const std::optional<long> value = ParseWhole(raw, 1, kMaxFirstWait);
         if (!value)
             return "--first-wait erwartet ganze Sekunden von 1 bis " +
                    GroupedNumber(kMaxFirstWait) + ".";
         o.fields.waits.first = std::chrono::seconds(*value);
         return std::string();
     }},
    {"journal", 0, "DATEI",
     "das Journal des Versands in DATEI schreiben; hält\nes einen früheren Versand derselben "
     "Nachricht,\nnur an die übrigen Empfänger senden",
     [](Options& o, const char* raw, const wxString&) {
         o.journal = raw;
         return std::string();
     }},
    {"skip-unreadable", 0, nullptr,
     "einen Anhang, der nicht gelesen werden kann, mit\neiner Warnung weglassen; ohne: "
     "abbrechen, bevor\netwas versendet wird",
     [](Options& o, const char*, const wxString&) {
         o.skipUnreadable = true;
         return std::string();
     }},
    {"render", 0, nullptr,
     "nichts versenden, sondern die Nachricht ausgeben,\ngenau so, wie sie auf DATA folgt",
     [](Options& o, const char*, const wxString&) { return SetMode(o, Mode::Render); }},
    {"recipients", 0, nullptr,
     "nichts versenden, sondern die Empfänger ausgeben,\neinen je Zeile, wie RCPT TO sie "
     "trägt: jede\nAdresse einmal, in ihrer ersten Schreibweise",
     [](Options& o, const char*, const wxString&) { return SetMode(o, Mode::Recipients); }},
    {"help", 'h', nullptr, "diese Hilfe ausgeben",
     [](Options& o, const char*, const wxString&) {
         o.help = true;
         return std::string();
     }},
    {"version", 'V', nullptr, "die Version ausgeben",
     [](Options& o, const char*, const wxString&) {
         o.version = true;
         return std::string();
     }},
};

const OptionEntry* FindLong(std::string_view name) {
    for (const OptionEntry& entry : kOptions)
        if (name == entry.name)
            return &entry;
    return nullptr;
}

const OptionEntry* FindShort(char name) {
    for (const OptionEntry& entry : kOptions)
        if (entry.shortName != 0 && entry.shortName == name)
            return &entry;
    return nullptr;
}

// "-h, --help" or "    --from ADRESSE", as the help shows it.
std::string Label(const OptionEntry& entry) {
    // Four blanks take the place of "-h, ", so that the long names start in the same column.
    std::string label = entry.shortName ? std::string("-") + entry.shortName + ", " : "    ";
    label += "--";
    label += entry.name;
    if (entry.value) {
        label += ' ';
        label += entry.value;
    }
    return label;
}

// Characters, not bytes, so that the columns line up with umlauts.
std::size_t Width(const std::string& utf8) {
    // Counts every byte except UTF-8 continuation bytes, which have the form 10xxxxxx: "für" has
    // four bytes and width 3.
    return std::count_if(utf8.begin(), utf8.end(), [](char c) { return (c & 0xC0) != 0x80; });
}

}  // namespace

std::string ParseCommandLine(int argc, const char* const* argv, Options& options) {
    // Set before the loop, so that --server can replace it.
    options.fields.server = "localhost";
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A lone "-" is refused as well; it gets through only as the value of an option, as in
        // "--text-file -", because the loop has then already consumed it. After "--" any further
        // argument ends here.
        if (optionsEnd || arg.size() < 2 || arg[0] != '-')
            return "Unerwartetes Argument " + Quoted(arg) + ".";
        if (arg == "--") {
            optionsEnd = true;
            continue;
        }
        const OptionEntry* entry = nullptr;
        std::string_view name;
        const char* inlineValue = nullptr;  // after "=" in --name=value
        if (arg[1] == '-') {
            // Only the first "=" splits: --subject=a=b gives the name --subject and the value a=b.
            const std::size_t equals = arg.find('=');
            name = arg.substr(0, equals);
            entry = FindLong(name.substr(2));
            if (equals != arg.npos)
                inlineValue = argv[i] + equals + 1;
        } else {
            name = arg;
            // Short flags cannot be bundled: -hV is an unknown option.
            entry = arg.size() == 2 ? FindShort(arg[1]) : nullptr;
        }
        if (!entry)
            return "Unbekannte Option " + Quoted(name) + ".";
        const char* raw = "";
        // The next argument is taken whatever it looks like: "--subject --help" makes "--help" the
        // subject. With "--to=" inlineValue points at an empty string and is not null, so the
        // value is empty and the next argument stays untouched.
        if (entry->value) {
            if (inlineValue)
                raw = inlineValue;
            else if (i + 1 < argc)
                raw = argv[++i];
            else
                return "--" + std::string(entry->name) + " erwartet einen Wert.";
        } else if (inlineValue) {
            return "--" + std::string(entry->name) + " erwartet keinen Wert.";
        }
        const wxString text = wxString::FromUTF8(raw);
        // FromUTF8 returns an empty string for invalid bytes, so empty text from non-empty bytes
        // means a failed conversion; a value that really is empty passes.
        if (text.empty() && raw[0] != '\0')
            return "Der Wert von --" + std::string(entry->name) + " ist nicht UTF-8-kodiert.";
        const std::string problem = entry->apply(options, raw, text);
        if (!problem.empty())
            return problem;
        // Leaves at once, so later arguments go unchecked and --from and --to are not demanded. An
        // error in an earlier argument still comes first.
        if (options.help || options.version)
            return std::string();
    }
    if (!options.senderGiven && !options.recipientGiven)
        return "--from und --to müssen angegeben werden.";
    if (!options.senderGiven)
        return "--from muss angegeben werden.";
    if (!options.recipientGiven)
        return "--to muss angegeben werden.";
    return std::string();
}

std::string UsageText() {
    return "Aufruf: zepo-send --from ADRESSE --to ADRESSE [OPTION]...; alle Optionen zeigt "
           "„zepo-send --help“.";
}

std::string HelpText() {
    std::string text =
        "Aufruf: zepo-send --from ADRESSE --to ADRESSE [OPTION]...\n"
        "        zepo-send --help | --version\n"
        "\n"
        "Versendet eine eMail mit Dateianhängen über SMTP an die Adresse von --to und\n"
        "an jede gültige Adresse der Spalte „eMail“ der Empfängerlisten. Die Empfänger\n"
        "stehen nur im Umschlag, nie im Kopf der Nachricht.\n"
        "\n"
        "Eine Option mit Wert geht auch als --option=WERT.\n";
    std::size_t column = 0;
    for (const OptionEntry& entry : kOptions)
        column = std::max(column, Width(Label(entry)));
    column += 2;
    for (const OptionEntry& entry : kOptions) {
        const std::string label = Label(entry);
        text += "  " + label + std::string(column - Width(label), ' ');
        for (const char* c = entry.help; *c; ++c) {
            text += *c;
            if (*c == '\n')
                text += std::string(column + 2, ' ');
        }
        text += '\n';
    }
    text +=
        "\n"
        "Beim Versand schreibt zepo-send „gefunden: N“ (gültige Adressen der Listen,\n"
        "Wiederholungen mitgezählt), mit --journal „schon: N“ (Empfänger, die ein\n"
        "früherer Versand derselben Nachricht schon erreicht oder vielleicht erreicht\n"
        "hat, und solche, die der Server endgültig abgelehnt hat: sie werden\n"
        "ausgelassen), „doppelt: N“ (ausgelassene Wiederholungen einer Adresse), für\n"
        "jeden endgültig abgelehnten Empfänger „abgelehnt: ADRESSE: ANTWORT“ und für\n"
        "jede Wartezeit „warte: SEKUNDEN: ANTWORT“. Bittet der Server zu warten (eine\n"
        "vorübergehende Antwort, die nicht nur einen Empfänger betrifft), wartet\n"
        "zepo-send vor dem nächsten Versuch 1, 2, 4, 8 und 16 Minuten, ohne Fortschritt\n"
        "zusammen höchstens 31 Minuten (--max-wait); nur vorübergehend abgelehnte\n"
        "Empfänger fragt es nach den anderen noch einmal. Am Ende stehen\n"
        "„vorübergehend: ADRESSE: ANTWORT“ für jeden auch dann noch vorübergehend\n"
        "abgelehnten, „offen: ADRESSE“ für jeden ohne endgültige Antwort,\n"
        "„unsicher: ADRESSE“ für jeden, der die Nachricht vielleicht hat (sie ging ganz\n"
        "hinaus, die Bestätigung kam nicht), und zuletzt „versendet: N“: die Empfänger,\n"
        "für die der Server die Nachricht angenommen hat. Der Versand geht in so vielen\n"
        "Transaktionen und Verbindungen hinaus, wie die Grenzen des Servers verlangen.\n"
        "\n"
        "Rückgabewert: 0, wenn jeder Empfänger seine endgültige Antwort hat (auch eine\n"
        "Ablehnung, eine vorübergehende wie eine endgültige) und der Server die\n"
        "Nachricht für jeden angenommenen bestätigt hat, für einen mindestens (mit\n"
        "--journal: auch wenn niemand übrig war); 1 bei jedem anderen Ausgang (der\n"
        "Grund steht auf der Standardfehlerausgabe, die Zeilen „offen:“ und\n"
        "„unsicher:“ nennen, wen er betrifft); 2 bei einem falschen Aufruf, auch\n"
        "einem --journal, das kein Journal dieser Nachricht ist.\n";
    return text;
}
