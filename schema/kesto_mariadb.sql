-- KESTO tables on MariaDB. Table names are case-sensitive on Linux servers,
-- so they are created in the upper case in which the plug-in's statements
-- name them. DATETIME, not TIMESTAMP: a TIMESTAMP column is converted by the
-- session time zone, ends in 2038 and may update itself on every UPDATE.
CREATE TABLE IF NOT EXISTS RTUNODE (
  CRTUID  INTEGER NOT NULL PRIMARY KEY,
  NAME    TEXT
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS RTSQ (
  SENID  INTEGER NOT NULL,
  TIME   DATETIME NOT NULL,
  IFCH   INTEGER NOT NULL DEFAULT 0,
  FACTV  DOUBLE,
  CYCLE  INTEGER,
  STATE  INTEGER,
  TS     INTEGER,
  PRIMARY KEY (SENID, TIME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS CAMIMGS (
  IMGID   VARCHAR(64) NOT NULL PRIMARY KEY,
  IMGURL  TEXT,
  CAMID   INTEGER,
  IMGTIME DATETIME
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
