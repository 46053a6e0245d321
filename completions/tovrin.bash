# bash completion for tovrin                               -*- shell-script -*-
#
# Options and their values up to the command, then the command's own
# completion for the command and its arguments.

# Short options: those followed by a colon take a value.
_tovrin_short='cfHSp:P:ru:o:s:l:t:m:R:T:dhVk:gb:eFw:W:n:Z:L:a:Q:K:A:C:I:O:E:xM:vN:Y:B:'
# Long options: those ending in = take a value.
_tovrin_long='--change-dir --close-fds --sighup --syslog --output-file=
    --output-mask= --child-pidfile= --supervisor-pidfile= --restart
    --restart-delay= --title= --user= --syslog-priority= --syslog-facility=
    --syslog-tag= --version --kill-timeout= --process-group --restart-backoff=
    --exit-status --timestamps --foreground --wait-ready= --ready-timeout=
    --notify-fd= --rotate= --restart-limit= --status-file= --status= --stop-signal= --watchdog=
    --health-command= --health-interval= --error-file= --error-priority= --level-prefix --file-mode=
    --supervisor-lines --no-restart-on= --restart-signal= --listen= --help'
_tovrin_signals='HUP INT QUIT ILL TRAP ABRT IOT BUS FPE KILL USR1 SEGV USR2
    PIPE ALRM TERM CHLD CONT STOP TSTP TTIN TTOU URG XCPU XFSZ VTALRM PROF
    WINCH IO SYS'
_tovrin_restart_signals='USR1 USR2 WINCH ALRM URG TSTP TTIN TTOU XCPU
    XFSZ VTALRM PROF IO SYS CONT'
_tovrin_priorities='alert crit debug emerg err error info notice panic
    warn warning'
_tovrin_facilities='auth authpriv console cron daemon ftp kern lpr mail news
    ntp security syslog user uucp local0 local1 local2 local3 local4
    local5 local6 local7'

# The long option (with its = when it takes a value) that $1, a name without
# the leading dashes, stands for: the exact name or a unique abbreviation.
# Sets REPLY, empty when there is none.
_tovrin_long_option()
{
    local option found=
    REPLY=
    for option in $_tovrin_long; do
        if [[ ${option%=} == "--$1" ]]; then
            REPLY=$option
            return
        fi
        if [[ $option == "--$1"* ]]; then
            [[ $found ]] && return
            found=$option
        fi
    done
    REPLY=$found
}

# Whether the short option letter $1 takes a value.
_tovrin_short_takes_value()
{
    [[ $1 != [:-] && $_tovrin_short == *"$1:"* ]]
}

# The option whose value is the word after $1 ("-p", "--user"), or empty when
# $1 leaves nothing pending (no option, a complete option, or a value given in
# the same word). Sets REPLY.
_tovrin_pending()
{
    local word=$1 i
    REPLY=
    case $word in
        --) ;;
        --*=*) ;;
        --*)
            _tovrin_long_option "${word#--}"
            [[ $REPLY == *= ]] && REPLY=${REPLY%=} || REPLY=
            ;;
        -?*)
            for ((i = 1; i < ${#word}; i++)); do
                if _tovrin_short_takes_value "${word:i:1}"; then
                    ((i == ${#word} - 1)) && REPLY=-${word:i:1}
                    return
                fi
            done
            ;;
    esac
}

# Values of option $1 (short or long form) for the text $2, each given the
# prefix $3 (the option letters when the value is in the same word).
_tovrin_values()
{
    local option=$1 text=$2 prefix=$3 IFS=$'\n' i
    case $option in
        -s | --syslog-priority | -E | --error-priority)
            COMPREPLY=($(IFS=$' \t\n'; compgen -W "$_tovrin_priorities" -- "$text"))
            ;;
        -l | --syslog-facility)
            COMPREPLY=($(IFS=$' \t\n'; compgen -W "$_tovrin_facilities" -- "$text"))
            ;;
        -m | --output-mask)
            # 1 standard output, 2 standard error, 3 both, 0 neither.
            COMPREPLY=($(IFS=$' \t\n'; compgen -W '0 1 2 3' -- "$text"))
            ;;
        -u | --user)
            COMPREPLY=($(compgen -u -- "$text"))
            ;;
        -w | --wait-ready)
            COMPREPLY=($(IFS=$' \t\n'; compgen -W 'notify fd:3' -- "$text"))
            ;;
        -M | --file-mode)
            # A mode, and a group after the colon.
            if [[ $text == *:* ]]; then
                COMPREPLY=($(compgen -g -- "${text#*:}"))
                local mode=${text%%:*} j
                for j in "${!COMPREPLY[@]}"; do
                    COMPREPLY[j]=$mode:${COMPREPLY[j]}
                done
            else
                COMPREPLY=($(IFS=$' \t\n'; compgen -W '0600 0640 0644 0660 0664' -- "$text"))
            fi
            ;;
        -K | --stop-signal)
            COMPREPLY=($(IFS=$' \t\n'; compgen -W "$_tovrin_signals" -- "$text"))
            ;;
        -Y | --restart-signal)
            # Those that stop, reopen or reap, and those that cannot be caught, are refused.
            COMPREPLY=($(IFS=$' \t\n'; compgen -W "$_tovrin_restart_signals" -- "$text"))
            ;;
        -B | --listen)
            COMPREPLY=($(IFS=$' \t\n'; compgen -W 'tcp: unix:' -- "$text"))
            compopt -o nospace 2>/dev/null
            ;;
        -o | --output-file | -O | --error-file | -p | --child-pidfile | -P | \
            --supervisor-pidfile | -a | --status-file | -Q | --status)
            if declare -F _filedir >/dev/null; then
                local cur=$text
                _filedir
                # Bash puts back only what follows the last colon.
                [[ -z $prefix ]] && declare -F __ltrim_colon_completions >/dev/null &&
                    __ltrim_colon_completions "$text"
            else
                compopt -o filenames 2>/dev/null
                COMPREPLY=($(compgen -f -- "$text"))
            fi
            ;;
        *)
            # Titles, tags, delays, timeouts, limits, rotation sizes, health commands
            # and intervals are free text.
            COMPREPLY=()
            ;;
    esac
    if [[ $prefix ]]; then
        for i in "${!COMPREPLY[@]}"; do
            COMPREPLY[i]=$prefix${COMPREPLY[i]}
        done
    fi
}

# The index in COMP_WORDS of the word that is words[$1], words being
# COMP_WORDS joined again where the line has no blank between them (around =
# and :). Falls back to $1 when the two do not line up. Sets REPLY.
_tovrin_comp_index()
{
    local k j=0 joined
    for ((k = 0; k < $1; k++)); do
        joined=${COMP_WORDS[j]-}
        ((j++))
        while [[ $joined != "${words[k]}" && ${words[k]} == "$joined"* ]] &&
            ((j < ${#COMP_WORDS[@]})); do
            joined+=${COMP_WORDS[j]}
            ((j++))
        done
        if [[ $joined != "${words[k]}" ]]; then
            REPLY=$1
            return
        fi
    done
    REPLY=$j
}

_tovrin()
{
    local cur prev words cword split=false i
    if declare -F _init_completion >/dev/null; then
        _init_completion -s -n : || return
    else
        # Without bash-completion: the words as bash split them, with
        # "--name=value" put together again.
        local j=-1
        words=()
        for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
            if [[ ${COMP_WORDS[i]} == = && $j -ge 0 && ${words[j]} == --* &&
                ${words[j]} != *=* ]]; then
                words[j]+==
                if ((i < COMP_CWORD)); then
                    ((i++))
                    words[j]+=${COMP_WORDS[i]}
                fi
            else
                words[++j]=${COMP_WORDS[i]}
            fi
            ((i == COMP_CWORD)) && cword=$j
        done
        cur=${words[cword]-}
        prev=${words[cword - 1]-}
        if [[ $cur == --*=* ]]; then
            prev=${cur%%=*}
            cur=${cur#*=}
            split=true
        fi
    fi

    # Where the options end: at the first word that is neither an option nor
    # an option's value, or after "--".
    local command=
    i=1
    while ((i < cword)); do
        if [[ ${words[i]} == -- ]]; then
            command=$((i + 1))
            break
        fi
        if [[ ${words[i]} != -?* ]]; then
            command=$i
            break
        fi
        _tovrin_pending "${words[i]}"
        [[ $REPLY ]] && ((i++))
        ((i++))
    done
    # The current word is where an option or the command may stand.
    if [[ -z $command ]] && ((i == cword)) && ! $split && [[ $cur != -* ]]; then
        command=$cword
    fi

    if [[ $command ]]; then
        if declare -F _command_offset >/dev/null; then
            _tovrin_comp_index "$command"
            _command_offset "$REPLY"
        elif ((command == cword)); then
            COMPREPLY=($(compgen -c -- "$cur"))
        else
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
        fi
        return
    fi

    # A value in the same word as a long option: --name=value.
    if $split; then
        _tovrin_long_option "${prev#--}"
        [[ $REPLY == *= ]] && _tovrin_values "${REPLY%=}" "$cur" ""
        return
    fi

    # A value in the next word.
    if ((i > cword)); then
        _tovrin_pending "$prev"
        _tovrin_values "$REPLY" "$cur" ""
        return
    fi

    case $cur in
        --*)
            COMPREPLY=($(compgen -W "$_tovrin_long" -- "$cur"))
            [[ ${COMPREPLY-} == *= ]] && compopt -o nospace 2>/dev/null
            ;;
        -*)
            # A value in the same word as its letter: -ufred, -Sllocal0.
            for ((i = 1; i < ${#cur}; i++)); do
                if _tovrin_short_takes_value "${cur:i:1}"; then
                    if ((i < ${#cur} - 1)); then
                        _tovrin_values "-${cur:i:1}" "${cur:i+1}" "${cur:0:i+1}"
                        return
                    fi
                    break
                fi
            done
            local letters=${_tovrin_short//:/} options=()
            for ((i = 0; i < ${#letters}; i++)); do
                options+=("-${letters:i:1}")
            done
            COMPREPLY=($(compgen -W "${options[*]} $_tovrin_long" -- "$cur"))
            # Letters put together (-Sr) stand as they are.
            [[ ${#COMPREPLY[@]} -eq 0 && ${cur:1} != *[!$letters]* ]] &&
                COMPREPLY=("$cur")
            [[ ${COMPREPLY-} == *= ]] && compopt -o nospace 2>/dev/null
            ;;
    esac
} &&
    complete -F _tovrin tovrin

# ex: filetype=sh
