# bash completion for lumora-tovelin                       -*- shell-script -*-
# Installed as share/bash-completion/completions/lumora-tovelin; it needs nothing from the
# bash-completion package, so that it also works when sourced by hand.

_lumora_tovelin() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    # Bash splits "--ttl=7d" at the equals sign into "--ttl", "=" and "7d", while the word
    # that readline replaces is only what follows the sign.
    local option='' joined=''
    if [[ $cur == = && $prev == -* ]]; then
        option=$prev joined=1 cur=
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)) && [[ ${COMP_WORDS[COMP_CWORD - 2]} == -* ]]; then
        option=${COMP_WORDS[COMP_CWORD - 2]} joined=1
    elif [[ $prev == -* ]]; then
        option=$prev
    fi
    # One dash or two name the same option.
    option=${option#-}
    option=${option#-}

    local command=${COMP_WORDS[1]-}
    local flags=
    case $command in
        login) flags='--client-id --credential-store --device --open' ;;
        doctor) flags='--credential-store' ;;
        send) flags='--clipboard --file --open --stdin --title --ttl' ;;
        config)
            if ((COMP_CWORD == 2)); then
                mapfile -t COMPREPLY < <(compgen -W 'set help' -- "$cur")
                return
            fi
            [[ ${COMP_WORDS[2]} == set ]] && flags='--base-url --client-id'
            ;;
        auth)
            ((COMP_CWORD == 2)) && mapfile -t COMPREPLY < <(compgen -W 'status help' -- "$cur")
            return
            ;;
        hooks)
            if ((COMP_CWORD == 2)); then
                mapfile -t COMPREPLY < <(compgen -W 'codex' -- "$cur")
                return
            fi
            if ((COMP_CWORD == 3)); then
                [[ ${COMP_WORDS[2]} == codex ]] &&
                    mapfile -t COMPREPLY < <(compgen -W 'install stop notify test uninstall' -- "$cur")
                return
            fi
            case "${COMP_WORDS[2]-} ${COMP_WORDS[3]-}" in
                'codex install') flags='--ttl --upload-plans' ;;
                'codex test') flags='--upload' ;;
            esac
            ;;
        *)
            if ((COMP_CWORD == 1)); then
                mapfile -t COMPREPLY < <(compgen -W \
                    'login logout auth config doctor send hooks version help' -- "$cur")
            fi
            return
            ;;
    esac

    # The value of the option before the cursor, for the options that take one.
    case $option in
        credential-store)
            mapfile -t COMPREPLY < <(compgen -W 'os systemd-creds file' -- "$cur")
            return
            ;;
        ttl)
            mapfile -t COMPREPLY < <(compgen -W '1h 1d 3d 7d' -- "$cur")
            return
            ;;
        file)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return
            ;;
        title | client-id | base-url)
            return
            ;;
        upload-plans | upload | open | device | stdin | clipboard)
            # On/off options take a value only after an equals sign.
            if [[ -n $joined ]]; then
                mapfile -t COMPREPLY < <(compgen -W 'true false' -- "$cur")
                return
            fi
            ;;
    esac

    [[ -n $flags ]] && mapfile -t COMPREPLY < <(compgen -W "$flags" -- "$cur")
} &&
    complete -F _lumora_tovelin lumora-tovelin

# ex: filetype=sh
