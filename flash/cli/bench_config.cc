/*
 * Collects the bench's settings from the environment and the settings files, fills them into the
 * options, and prints them with their sources. loadBenchConfig goes through its sources from the
 * highest precedence down and keeps a setting that already has a value, so the order of reading is
 * the precedence. applyBenchConfig treats the command line the same way: it writes to an option
 * that is still empty. An empty value means not set throughout.
 */
#include "flash/cli/bench_config.h"

#include <cstdlib>
#include <fstream>

#include "ledger_host.h"

namespace flash {

namespace {

std::string trimmed(const std::string& text) {
    // The carriage return is trimmed too, so a file with CRLF line ends reads the same as one with
    // LF.
    const std::size_t from = text.find_first_not_of(" \t\r");
    if (from == std::string::npos)
        return "";
    return text.substr(from, text.find_last_not_of(" \t\r") - from + 1);
}

// One file's settings, each taken only where a file of higher precedence
// (read before it) has not set it.
bool readFile(const std::string& path, BenchConfig* config, std::string* error) {
    std::ifstream in(path);
    // A file that does not open counts as one without settings.
    if (!in)
        return true;
    std::string line;
    for (unsigned number = 1; std::getline(in, line); ++number) {
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == '#')
            continue;
        const std::size_t equals = text.find('=');
        const std::string key = equals == std::string::npos ? "" : trimmed(text.substr(0, equals));
        const std::string value = equals == std::string::npos ? "" : trimmed(text.substr(equals + 1));
        BenchSetting* setting = key == "ledger"           ? &config->ledger
                                : key == "operator"       ? &config->operatorName
                                : key == "record"         ? &config->record
                                : key == "serial-pattern" ? &config->serialPattern
                                                          : nullptr;
        const std::string where = path + ":" + std::to_string(number);
        if (setting == nullptr || value.empty()) {
            *error = where + ": not a setting (key = value, the keys ledger, operator, record and "
                             "serial-pattern): " + text;
            return false;
        }
        // This also settles duplicates within one file: the first line wins, and its file and line
        // number stay as the source.
        if (setting->value.empty())
            *setting = {value, where};
    }
    return true;
}

}  // namespace

bool loadBenchConfig(BenchConfig* config, std::string* error) {
    *config = BenchConfig{};
    // Taken before the files, so that readFile finds the ledger set and leaves it alone. A
    // variable that is set but empty does not count.
    if (const char* ledger = std::getenv("FLASH4180_LEDGER"); ledger != nullptr && *ledger != '\0')
        config->ledger = {ledger, "FLASH4180_LEDGER"};
    config->files = benchConfigFiles();
    for (const std::string& file : config->files) {
        if (!readFile(file, config, error))
            return false;
    }
    return true;
}

void applyBenchConfig(const BenchConfig& config, Options* o) {
    const Command c = o->command;
    const bool unitCommand = c != Command::List && c != Command::History && c != Command::Ledger &&
                             c != Command::Report && c != Command::Config;
    // list gets no ledger because checkLedgerOptions refuses one there: a configured ledger would
    // make a plain list fail.
    if (o->ledgerPath.empty() && c != Command::List)
        o->ledgerPath = config.ledger.value;
    if (o->operatorName.empty())
        o->operatorName = config.operatorName.value;
    if (o->recordPath.empty() && unitCommand)
        o->recordPath = config.record.value;
    // checkIdentityOptions wants exactly one of pattern and --set, so the bench's pattern must not
    // join a --set from the command line.
    if (c == Command::Name && o->serialPattern.empty() && o->setSerial.empty())
        o->serialPattern = config.serialPattern.value;
}

std::string benchConfigText(const BenchConfig& config) {
    std::string text = "SETTING\tVALUE\tFROM\n";
    const std::pair<const char*, const BenchSetting*> rows[] = {
        {"ledger", &config.ledger},
        {"operator", &config.operatorName},
        {"record", &config.record},
        {"serial-pattern", &config.serialPattern}};
    for (const auto& row : rows)
        text += std::string(row.first) + "\t" + row.second->value + "\t" +
                (row.second->value.empty() ? "-" : row.second->source) + "\n";
    text += "# the command line first, then FLASH4180_LEDGER, then these files in order:\n";
    for (const std::string& file : config.files) text += "#   " + file + "\n";
    return text;
}

}  // namespace flash
