// The choice of the backup set: a pick list of the set files in the roots of
// the removable drives C: to Z:, and a last item that asks for a typed path.
#include <sys/stat.h>

#include <cstdio>

#include "restore.h"

namespace restore {

namespace {

constexpr int list_row = 5;
constexpr int list_col = 24;
constexpr int hot_key_position = 4;  // the last digit of the item's number
constexpr unsigned find_normal_files = 0x01;

std::string item_text(int number, const std::string& rest) {
    char head[16];
    std::snprintf(head, sizeof head, "%5d  ", number);
    return head + rest;
}

// A typed path names a file that opens for reading; a directory is no file.
bool opens_for_reading(const std::string& host_path) {
    std::FILE* file = std::fopen(host_path.c_str(), "rb");
    if (file == nullptr) return false;
    struct stat st;
    const bool is_directory = ::fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode);
    std::fclose(file);
    return !is_directory;
}

// The first set file in a sub-directory of the drive's root ("E:\\CART1\\X.DVS"),
// or "" when there is none.
std::string set_file_below_root(dos::services& dos, char letter) {
    const std::string root = std::string(1, letter) + ":\\";
    dos::find_data entry;
    for (bool more = dos.find_first(root + "*", dos::attr_directory, entry); more;
         more = dos.find_next(entry)) {
        if ((entry.attributes & dos::attr_directory) == 0) continue;
        dos::find_data found;
        if (dos.find_first(root + entry.name + "\\*.dvs", find_normal_files, found))
            return root + entry.name + "\\" + found.name;
    }
    return {};
}

}  // namespace

// A scan that finds no set file leaves a list with only the typed-path item,
// which says nothing of the drive mapping behind it; the lines kept here are
// printed on standard error once the screen is closed.
void program::note_empty_scan() {
    std::vector<std::string> searched;
    std::vector<std::string> not_searched;
    for (char letter = 'C'; letter <= 'Z'; ++letter) {
        const dos::drive_letter drive(letter);
        std::string line = dos_.describe_drive(drive);
        if (line.empty()) continue;
        if (dos_.ioctl_removable(drive) != 0) {
            not_searched.push_back("  " + line);
            continue;
        }
        const std::string below = set_file_below_root(dos_, letter);
        line += below.empty() ? " Its root holds no *.dvs file."
                              : " Its root holds no *.dvs file, but " + below +
                                    " is there; map the drive to that sub-directory.";
        searched.push_back("  " + line);
    }
    std::vector<std::string>& hint = state_.scan_hint;
    hint.push_back(
        "the list of backup sets offered only \"Enter a file name\": no set file (*.dvs) "
        "lies in the root of a drive C: to Z: that is mapped to a directory.");
    if (!searched.empty()) {
        hint.push_back("searched:");
        hint.insert(hint.end(), searched.begin(), searched.end());
    }
    if (!not_searched.empty()) {
        hint.push_back("not searched, as only drives mapped to a directory are:");
        hint.insert(hint.end(), not_searched.begin(), not_searched.end());
    }
    if (searched.empty() && not_searched.empty())
        hint.push_back("no drive from C: to Z: is mapped.");
    hint.push_back(
        "map the cartridge's drive to the directory that holds the set file, for example "
        "UNSTOW_DRIVE_E=~/cartridge (see unstow --help).");
}

void program::select_backup_set() {
    int number = 1;
    state_.scan_hint.clear();
    textwin::pick_list* list =
        kit_.create_pick_list(list_row, list_col, nullptr, "CHG-DRV", "style0");
    state_.set_path.clear();
    if (list == nullptr) return;  // no style0: start-up did not finish
    console_.add_list_header(list, set_list_header, 0);
    for (char letter = 'C'; letter <= 'Z'; ++letter) {
        // Only drives that report a removable medium are searched.
        if (dos_.ioctl_removable(dos::drive_letter(letter)) != 0) continue;
        state_.set_path = std::string(1, letter) + ":\\*.dvs";
        dos::find_data found;
        for (bool more = dos_.find_first(state_.set_path, find_normal_files, found); more;
             more = dos_.find_next(found)) {
            const std::string path = std::string(1, letter) + ":\\" + found.name;
            kit_.add_pick_item(
                list, item_text(number, path).c_str(), hot_key_position,
                [this](const std::string& argument) { return choose_listed_set(argument); }, path,
                textwin::item_normal);
            ++number;
        }
    }
    if (number == 1) note_empty_scan();
    kit_.add_pick_item(
        list, item_text(number, typed_path_item).c_str(), hot_key_position,
        [this](const std::string&) { return enter_set_path(); }, {}, textwin::item_normal);
    state_.set_path.clear();
    console_.run_centred_list(list);
    kit_.delete_pick_list(list);
    stop_if_requested();
}

int program::choose_listed_set(const std::string& argument) {
    state_.set_path = argument;
    return textwin::action_close;
}

int program::enter_set_path() {
    for (;;) {
        state_.set_path.clear();
        console::dialog_frame frame;
        // The dialog reaches the screen with its field, once the form has thrown
        // away the keys typed before it.
        kit_.hold_updates();
        if (console_.open_dialog(4, 2, 17, 77, set_list_header, frame, 0) != 0) {
            console_.close_dialog(frame);
            kit_.release_updates();
            return textwin::action_close;
        }
        char field[path_field_bytes];
        textwin::toolkit::blank_string(field, path_field_bytes);
        kit_.prompt_field(1, 2, path_prompt, field, path_picture);
        const textwin::form_end ended_by = textwin::form_end_of(kit_.run_form());
        kit_.release_updates();  // in case the field could not be shown
        // On a stop the list is left first; select_backup_set then stops.
        if (ended_by != textwin::form_end::enter) {
            console_.close_dialog(frame);
            return textwin::action_close;
        }
        std::string typed = field;
        typed.erase(typed.find_last_not_of(' ') + 1);
        state_.set_path = typed;
        if (opens_for_reading(dos_.host_path(state_.set_path))) {
            console_.close_dialog(frame);
            return textwin::action_close;
        }
        state_.set_path.clear();
        const int answer = ask(no_such_file_text, console::MSG_CONFIRM);
        console_.close_dialog(frame);
        if (answer != 'Y') return textwin::action_close;
    }
}

}  // namespace restore
