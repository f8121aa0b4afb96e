# shellcheck shell=sh
# Fetching over the network, and checking what was fetched: the whole of
# what start takes from outside this machine, and what it trusts it by.
#
# - Every fetch goes over HTTPS, after a redirect too, or plain HTTP from
#   this machine's loopback alone, where a test server or a local mirror
#   may stand; a host is given 5 seconds to connect.
# - yt-dlp: its release's SHA2-256SUMS must carry a good signature by
#   yt-dlp's release signing key, which ships in this folder and is
#   pinned by its fingerprint here; no key is ever fetched.  A release file
#   must then match the SHA-256 on the one line of those sums that names
#   exactly its asset.
# - deno: its zip must match the SHA-256 published beside it.
#
# Each routine that can fail prints why on standard output, as a phrase.
# Sourced by start.

YTDLP_KEY_FINGERPRINT=AC0CBBE6848D6A873464AF4E57CF65933B5A7581

# fetch_large URL FILE [WHY]: says what it fetches, how large it is when
# the server says so in answer to a HEAD request, and why, then fetches it.
# A failure that may pass, a connection cut short or stalled, or an answer
# of 5xx, is said and tried again, twice, a second and then two later.
fetch_large() {
	fetch_large_size=$(curl_from "$1" --silent --head --max-time 8 2>/dev/null | awk '
		/^HTTP\// { found = $2 == 200; n = 0 }
		found && tolower($1) == "content-length:" { n = $2 + 0 }
		END {
			if (n >= 1e6) printf " (%.1f MB)", n / 1e6
			else if (n >= 1e3) printf " (%.0f KB)", n / 1e3
			else if (n > 0) printf " (%d bytes)", n
		}')
	say "fetching $1$fetch_large_size${3:+, $3}"
	fetch_large_tries=1
	while :; do
		fetch_large_why=$(fetch "$1" "$2") && return 0
		fetch_large_status=$?
		if [ "$fetch_large_status" -ne 3 ] || [ "$fetch_large_tries" -ge 3 ]; then
			echo "$fetch_large_why"
			return "$fetch_large_status"
		fi
		say "$fetch_large_why; trying again"
		sleep "$fetch_large_tries"
		fetch_large_tries=$((fetch_large_tries + 1))
	done
}

# fetch URL FILE [SECONDS]: a small file is given SECONDS in all, a large
# one as long as it keeps coming, and shows curl's progress bar where
# standard error is a terminal.  Fails with 2 when the host was not found,
# not connected to, or gave no answer in time; with 3 when the failure may
# pass: the connection cut short, or stalled once the answer had begun,
# or an answer of 5xx, the server's own trouble.
fetch() {
	if ! proto_of "$1" >/dev/null; then
		echo "not fetching $1: only https is used"
		return 1
	fi
	fetch_meter=--silent
	[ -z "${3:-}" ] && [ -t 2 ] && fetch_meter=--progress-bar
	fetch_said=$(curl_from "$1" --fail "$fetch_meter" --max-time "${3:-0}" --speed-limit 2048 \
		--speed-time 20 --write-out '%{http_code} %{errormsg}' --output "$2")
	fetch_status=$?
	[ "$fetch_status" -eq 0 ] && return 0
	fetch_answer=${fetch_said%% *}  # the HTTP status, or 000 for none
	echo "could not fetch $1: curl: ($fetch_status) ${fetch_said#* }"
	case $fetch_status:$fetch_answer in
	6:* | 7:* | 28:000) return 2 ;;
	16:* | 18:* | 28:* | 52:* | 55:* | 56:* | 92:* | 22:5??) return 3 ;;
	esac
	return 1
}

# curl_from URL OPTION...: curl for URL, with what keeps every fetch safe:
# https only, after a redirect too, and at most 5 seconds to reach the
# host.  Runs nothing for a URL that proto_of refuses.
curl_from() {
	curl_from_proto=$(proto_of "$1") || return 1
	curl_from_url=$1
	shift
	curl --location --proto "$curl_from_proto" --proto-redir '=https' --connect-timeout 5 "$@" \
		"$curl_from_url"
}

# proto_of URL: the protocol that may fetch URL: https, or plain http from
# this machine's loopback: a URL whose host is exactly 127.0.0.1, localhost
# or [::1], with a port or none, and no user name or password, behind which
# another host could stand.
proto_of() {
	case $1 in
	https://*)
		echo '=https'
		return 0
		;;
	http://*) proto_of_authority=${1#http://} ;;
	*) return 1 ;;
	esac
	proto_of_authority=${proto_of_authority%%[/?#]*}
	for proto_of_host in 127.0.0.1 localhost '[::1]'; do
		case ${proto_of_authority#"$proto_of_host"} in
		"$proto_of_authority" | : | :*[!0-9]*) ;;  # another host, or a port that is no number
		'' | :*)
			echo '=http'
			return 0
			;;
		esac
	done
	return 1
}

# check_signature SIG FILE: a good signature by the pinned release key, or
# prints why not.  gpgv gets a home of its own beside FILE.
check_signature() {
	check_signature_home=$(dirname "$2")/gnupg
	check_signature_key=$(release_key)
	if ! mkdir -m 700 "$check_signature_home" ||
		! key_packets "$check_signature_key" >"$check_signature_home/key.gpg"; then
		echo "cannot read the key $check_signature_key"
		return 1
	fi
	if ! gpgv --homedir "$check_signature_home" --status-fd 1 --keyring "$check_signature_home/key.gpg" \
		"$1" "$2" 2>/dev/null | grep -q "^\[GNUPG:\] VALIDSIG .* $YTDLP_KEY_FINGERPRINT\$"; then
		echo "$(basename "$2") has no good signature by yt-dlp's release key $YTDLP_KEY_FINGERPRINT"
		return 1
	fi
}

# release_key: the file of yt-dlp's release signing key, in the checkout.
# shellcheck disable=SC2154 # here is start's
release_key() {
	echo "$here/setup/yt-dlp-release-signing.asc"
}

# key_packets FILE: the binary key that gpgv reads, from an ASCII-armored
# key file.
key_packets() {
	sed -e '1,/^$/d' -e '/^=/d' -e '/^-----END/,$d' "$1" | base64 -d
}

# listed_sum SUMS NAME: the SHA-256 on the one line of the sums file SUMS
# whose name field is exactly NAME: yt-dlp_linux must not take the line of
# yt-dlp_linux.zip.
listed_sum() {
	awk -v name="$2" 'NF == 2 && ($2 == name || $2 == "*" name) { n++; sum = $1 }
		END { if (n == 1 && length(sum) == 64 && sum !~ /[^0-9a-f]/) print sum; else exit 1 }' "$1"
}

# check_sum FILE SHA256: prints why when FILE does not match.
check_sum() {
	if [ "$(sha256 "$1")" != "$2" ]; then
		echo "$(basename "$1") does not match its SHA-256 (damaged or tampered)"
		return 1
	fi
}

# sha256 FILE: with sha256sum, or with shasum where that is missing (macOS).
sha256() {
	if command -v sha256sum >/dev/null 2>&1; then
		sha256sum <"$1"
	else
		shasum -a 256 <"$1"
	fi | cut -d ' ' -f 1
}
