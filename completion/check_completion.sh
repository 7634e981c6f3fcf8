#!/usr/bin/env bash
# Sources the completion file and completes a table of command lines in a
# scratch folder, on its own and, when installed, under bash-completion.
# Usage: check_completion.sh COMPLETION_FILE
set -u
file=$(realpath "$1")
bash -n "$file" || { echo "syntax error in $file"; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
mkdir logs
touch capture.txt cap2.txt other.txt 'my capture.txt' -- -x.txt logs/day1.txt

# Words of the command line (the last is the one being completed), then the
# completions expected, sorted and joined by "|".
cases=(
    'varnok -'               '--|--bad-crc|--body=|--count=|--csv|--follow|--grep=|--help|--html|--json|--leftover|--list|--man=|--mqtt-ca=|--mqtt-cert=|--mqtt-key=|--mqtt-password-file=|--mqtt-qos=|--mqtt-queue=|--mqtt-summary=|--mqtt-timeout=|--mqtt=|--no-repeats|--on-watch=|--output=|--party=|--serve-keep=|--serve-token-file=|--serve=|--since=|--station=|--stats|--threads=|--type=|--until=|--version|--watch-only|--watch=|-h|-m'
    'varnok --'              '--|--bad-crc|--body=|--count=|--csv|--follow|--grep=|--help|--html|--json|--leftover|--list|--man=|--mqtt-ca=|--mqtt-cert=|--mqtt-key=|--mqtt-password-file=|--mqtt-qos=|--mqtt-queue=|--mqtt-summary=|--mqtt-timeout=|--mqtt=|--no-repeats|--on-watch=|--output=|--party=|--serve-keep=|--serve-token-file=|--serve=|--since=|--station=|--stats|--threads=|--type=|--until=|--version|--watch-only|--watch='
    'varnok --grep '         ''
    'varnok --grep=ur'       ''
    'varnok --b'             '--bad-crc|--body='
    'varnok --w'             '--watch-only|--watch='
    'varnok --watch ca'      'cap2.txt|capture.txt'
    'varnok --watch=ot'      '--watch=other.txt'
    'varnok --watch = lo'    'logs'
    'varnok --on-watch '     ''
    'varnok --on-watch=ec'   ''
    'varnok --h'             '--help|--html'
    'varnok --j'             '--json'
    'varnok --t'             '--threads=|--type='
    'varnok --mqtt-q'        '--mqtt-qos=|--mqtt-queue='
    'varnok --mqtt-qos '     '0|1'
    'varnok --mqtt-qos=1'    '--mqtt-qos=1'
    'varnok --mqtt-ca ca'    'cap2.txt|capture.txt'
    'varnok --mqtt-key=ca'   '--mqtt-key=cap2.txt|--mqtt-key=capture.txt'
    'varnok --mqtt '         ''
    'varnok --station = x'   ''
    'varnok --mqtt-queue 5 ca' 'cap2.txt|capture.txt'
    'varnok --threads 4 ca'  'cap2.txt|capture.txt'
    'varnok --n'             '--no-repeats'
    'varnok --o'             '--on-watch=|--output='
    'varnok --output '       'csv:|html:|json:|list:|stats:|text:'
    'varnok --output=j'      '--output=json:'
    'varnok --li'            '--list'
    'varnok --c'             '--count=|--csv'
    'varnok --output json:ca' 'json:cap2.txt|json:capture.txt'
    'varnok --output=text:o' '--output=text:other.txt'
    'varnok -m '             ''
    'varnok -M 12'           ''
    'varnok --type='         '--type=data|--type=hp\ data|--type=status|--type=text|--type=unknown'
    'varnok --type=st'       '--type=status'
    'varnok --type=text,h'   '--type=text,hp\ data'
    'varnok --type '         'data|hp\ data|status|text|unknown'
    'varnok --type d'        'data'
    'varnok --type = s'      'status'
    'varnok --type ='        'data|hp\ data|status|text|unknown'
    'varnok --body '         'dump|email|icalendar'
    'varnok --body=dump,e'   '--body=dump,email'
    'varnok --body = i'      'icalendar'
    'varnok --man '          ''
    'varnok --count=1'       ''
    'varnok --since '        ''
    'varnok --party = 7'     ''
    'varnok --count 3 ca'    'cap2.txt|capture.txt'
    'varnok -m 5 cap'        'cap2.txt|capture.txt'
    'varnok ca'              'cap2.txt|capture.txt'
    'varnok my'              'my capture.txt'
    'varnok logs/'           'logs/day1.txt'
    'varnok --stats o'       'other.txt'
    'varnok -- -'            '-x.txt'
    'varnok -- -m '          '-x.txt|cap2.txt|capture.txt|logs|my capture.txt|other.txt'
)

run_cases() {
    local label=$1 failed=0 i line words got want
    for ((i = 0; i < ${#cases[@]}; i += 2)); do
        line=${cases[i]}
        want=${cases[i + 1]}
        read -ra words <<<"$line"
        [[ $line == *' ' ]] && words+=('')
        COMP_WORDS=("${words[@]}")
        COMP_CWORD=$((${#words[@]} - 1))
        COMP_LINE=$line
        COMP_POINT=${#line}
        COMPREPLY=()
        _varnok varnok "${words[COMP_CWORD]}" "${words[COMP_CWORD - 1]}" 2>/dev/null
        got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd '|')
        if [[ $got != "$want" ]]; then
            echo "$label: '$line' completes to '$got', not '$want'"
            failed=1
        fi
    done
    return $failed
}

status=0
(source "$file" && run_cases plain) || status=1
for bc in /usr/share/bash-completion/bash_completion /etc/bash_completion; do
    if [[ -r $bc ]]; then
        (source "$bc" && source "$file" && run_cases bash-completion) || status=1
        break
    fi
done
exit $status
