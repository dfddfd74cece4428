# fish completion for 4180flash, from the same source as the bash one: the
# commands and options are read from the program's own --help when Tab is
# pressed (once a command is typed, from that command's --help), so a new
# command or option needs nothing here. The values that --help does not
# list (a fixed set, the bench's serials, a file) are named in
# __4180flash_values, as in the bash completion.

# __4180flash_values PROGRAM OPTION COMMAND: the values, one a line;
# "@files" for a file name.
function __4180flash_values
    switch $argv[2]
        case --after
            printf '%s\n' program loader none
        case -s --serial
            command $argv[1] list 2>/dev/null | awk -F '\t' 'NR > 1 && $3 != "" { print $3 }'
        case -d --description
            test "$argv[3]" = name
            or command $argv[1] list 2>/dev/null | awk -F '\t' 'NR > 1 && $2 != "" { print $2 }'
        case --format
            if test "$argv[3]" = ledger
                printf '%s\n' jsonl csv
            else if test "$argv[3]" = report
                printf '%s\n' html json
            else
                printf '%s\n' bin ihex srec elf
            end
        case --record --ledger --image --report -o --output
            echo @files
    end
end

# __4180flash_help KIND PROGRAM [COMMAND]: the commands (KIND commands),
# the options or the options that take a value (valued) of --help.
function __4180flash_help
    set -l kind $argv[1]
    set -l in_commands 0
    command $argv[2..-1] --help 2>/dev/null | while read -l line
        switch $line
            case 'Commands:*'
                set in_commands 1
                continue
            case ''
                set in_commands 0
                continue
        end
        if test $in_commands = 1
            test $kind = commands
            and string match -rq '^  (?<word>[a-z][a-z-]*)' -- $line
            and echo $word
        else if string match -rq -- '^  (-[A-Za-z], +|    )--[a-z]' $line
            set -l name (string match -r -- '--[a-z][a-z-]*' $line)[1]
            set -l letter (string match -r -- '^  -([A-Za-z]),' $line)[2]
            set -l takes (string match -r -- '^  (?:-[A-Za-z], +|    )--[a-z][a-z-]* [A-Z]' $line)
            if test $kind = options; or test $kind = valued -a -n "$takes"
                echo $name
                test -n "$letter"; and echo -- -$letter
            end
        end
    end | awk '!seen[$0]++'
end

function __4180flash_complete
    set -l tokens (commandline -opc)
    set -l cur (commandline -ct)
    set -l program $tokens[1]
    set -l valued (__4180flash_help valued $program)
    set -l all_commands (__4180flash_help commands $program)
    # The command: the first word that is neither an option nor its value.
    set -l command ''
    set -l command_at 0
    for i in (seq 2 (count $tokens))
        string match -q -- '-*' $tokens[$i]; and continue
        contains -- $tokens[(math $i - 1)] $valued; and continue
        set command $tokens[$i]
        set command_at $i
        break
    end
    if contains -- "$command" $all_commands
        set valued (__4180flash_help valued $program $command)
    end
    set -l option ''
    set -l prefix ''
    if string match -q -- '--*=*' $cur
        set option (string split -m1 = -- $cur)[1]
        set prefix "$option="
        set cur (string split -m1 = -- $cur)[2]
    else if test (count $tokens) -gt 1; and contains -- $tokens[-1] $valued
        set option $tokens[-1]
    end
    if test -n "$option"
        set -l values (__4180flash_values $program $option $command)
        if test "$values" = @files
            for f in (__fish_complete_path $cur)
                echo $prefix$f
            end
        else
            for v in $values
                echo $prefix$v
            end
        end
        return
    end
    if string match -q -- '-*' $cur
        if contains -- "$command" $all_commands
            __4180flash_help options $program $command
        else
            __4180flash_help options $program
        end
        return
    end
    set -l args 0
    if test $command_at -gt 0
        for t in $tokens[(math $command_at + 1)..-1]
            string match -q -- '-*' $t; or set args (math $args + 1)
        end
    end
    if test -z "$command"; or test "$command" = help -a $args -eq 0
        printf '%s\n' $all_commands
    else if test "$command" = ledger
        if test $args -eq 0
            printf '%s\n' export import allocate
        else
            set -l sub $tokens[(math $command_at + 1)]
            test "$sub" = import -a $args -eq 1; and __fish_complete_path $cur
        end
    else if contains -- $command write verify read backup-calibration station
        __fish_complete_path $cur
    end
end

complete -c 4180flash -f -a '(__4180flash_complete)'
complete -c 4180flash.exe -f -a '(__4180flash_complete)'
