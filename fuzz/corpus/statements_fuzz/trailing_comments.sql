

DELETE FROM kv WHERE k = 1; /* x */ -- y; /* ls:host */