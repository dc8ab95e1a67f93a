#!/bin/sh
# HAProxy's health check of a Galera node (option external-check): up only
# while the node is synced with a primary component. A node that accepts
# connections but is a donor, a joiner or cut off from the others answers
# every write with an error, or with data that is behind.
#
# HAProxy calls it with: proxy address, proxy port, server address, server
# port. The account kesto_check has no password and no privilege: it only
# reads the server's status.
out="$(mariadb --no-defaults --connect-timeout=1 -h "$3" -P "$4" -u kesto_check -N -B -e \
  "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME IN ('WSREP_LOCAL_STATE', 'WSREP_CLUSTER_STATUS') ORDER BY VARIABLE_NAME" 2>/dev/null)" || exit 1
# Sorted by name: cluster status first, local state second.
[ "$(echo "$out" | tr '\n' ' ')" = "Primary 4 " ]
