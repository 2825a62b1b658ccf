# Sourced by the patient-list benchmarks once `probe` (kivo-probe) and `patients` (how many)
# are set: kivo-probe serve on fresh folders, its commands on FIFOs (`ask LINE`), `patients`
# records stored through it, a medic's field session (`token`) and one list read back
# (`list_body`, `rows`). Leaves `work`, `serve_pid` and `ca` set, and a trap that ends the
# server and removes `work` when the calling script exits.
kivo_bench_ports_free 7778 7779 7780

work="$(mktemp -d)"
serve_pid=""
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

kivo_bench_serve "$work" "$probe" KIVO_PROBE_BENCH_ROUTE=1

# The patients, stored through the serving process's own create_patient: records of the size a
# field hospital writes (vitals, triage, allergies, two timeline events), admitted a minute apart.
for n in $(seq 1 "$patients"); do
  id="$(printf 'PAT-bench-%04d' "$n")"
  admitted="$(date -u -d "@$((1797661805 - n * 60))" +%Y-%m-%dT%H:%M:%S+00:00)"
  record="{\"id\":\"$id\",\"name\":\"Patient $n\",\"age\":$((18 + n % 70)),\"sex\":\"F\",\"weight\":64.5,"
  record+="\"allergies\":[\"Penicillin\",\"Latex\"],\"admittedAt\":\"$admitted\",\"mechanism\":\"Fall from height\","
  record+="\"regions\":[\"head\",\"left arm\"],\"wardId\":\"W$((n % 4 + 1))\",\"roomNumber\":\"$((n % 20 + 1))\","
  record+="\"triage\":{\"priority\":\"T$((n % 3 + 1))\",\"priorityLabel\":\"Delayed\",\"hemoClass\":\"I\",\"gcsCat\":\"mild\"},"
  record+="\"initialVitals\":{\"hr\":96,\"sbp\":118,\"rr\":18,\"spo2\":97,\"gcs\":15,\"temp\":37.2,\"pain\":4},"
  record+="\"plan\":{\"drugs\":[{\"name\":\"Paracetamol\",\"dose\":\"1 g\"},{\"name\":\"Ondansetron\",\"dose\":\"4 mg\"}]},"
  record+="\"events\":[{\"id\":\"e1\",\"timestamp\":\"$admitted\",\"type\":\"vitals\",\"summary\":\"HR 96, SpO2 97\"},"
  record+="{\"id\":\"e2\",\"timestamp\":\"$admitted\",\"type\":\"note\",\"summary\":\"Splinted, awaiting X-ray\"}],"
  record+="\"notes\":\"Alert and oriented. Family informed.\",\"nextOfKin\":\"Sam $n\",\"spokenLanguage\":\"English\"}"
  reply="$(ask "create_patient {\"record\":$record}")"
  case "$reply" in
    "{\"id\":\"$id\""*) ;;
    *) echo "create_patient $id failed: $reply" >&2; exit 2 ;;
  esac
done

# A field session of a medic, minted through the serving process's own commands.
qr="$(ask 'mesh_qr {"name":"Bench","role":"medic"}')"
join="$(printf '%s' "$qr" | sed -n 's/.*&join=\([A-Za-z0-9_.-]*\)".*/\1/p')"
grant="$(curl -s --cacert "$ca" -X POST -H 'Content-Type: application/json' -H "Authorization: Bearer $join" \
  --data '{"client_id":"bench-1"}' https://127.0.0.1:7780/api/session)"
token="$(printf '%s' "$grant" | sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')"
[ -n "$token" ] || { echo "session exchange failed: $grant" >&2; exit 2; }

list_body="$(curl -s --cacert "$ca" -H "Authorization: Bearer $token" https://127.0.0.1:7780/api/patients)"
rows="$(printf '%s' "$list_body" | grep -o '"id":"PAT-bench-' | wc -l)"
[ "$rows" -eq "$patients" ] || { echo "the list holds $rows of $patients patients" >&2; exit 2; }
